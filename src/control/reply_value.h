// Numbers in control-server replies: decimal text read the way the C library's atoi family reads it
// (leading white space, an optional sign, digits up to the first other character; 0 when there are none),
// saturating at the limits of the type instead of overflowing.
#pragma once

#include <cstdint>
#include <string_view>

int64_t ReplyInt64(std::string_view text);
int32_t ReplyInt32(std::string_view text);

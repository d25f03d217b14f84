// The login reply walk over any reply text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CLogin login;
  if (!login.LoadXml(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  (void)login.Parse();
  (void)login.Result().Settings();
  return 0;
}

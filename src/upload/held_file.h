// A registration the control server refused because it holds the file already: complete ("file exists"),
// or registered to another upload of the same bytes that is still running or paused ("file uploading").
#pragma once

enum class HeldFile { kNone, kComplete, kUploading };

// The four tokenizer exports, on one process-wide tokenizer. Not synchronised: the host calls them from one
// thread.
#include "api/wtoken.h"
#include "vesk/vesk.h"

namespace {

CWToken& Tokenizer() {
  static CWToken tokenizer;
  return tokenizer;
}

}  // namespace

extern "C" {

VESK_API void Vesk_TokenInit(const void*) {
  Tokenizer().Init();
}

VESK_API int Vesk_Split(const char* text) {
  Tokenizer().Split(text);
  return 0;
}

VESK_API const char* Vesk_GetToken(int index) {
  return Tokenizer().GetToken(static_cast<uint32_t>(index));
}

VESK_API int Vesk_GetTokenCount(void) {
  return Tokenizer().GetTokenCount();
}

}  // extern "C"

// devd's decoder of command frames from clients, and what it does with a
// decoded command before acting on it (the log text, re-encoding).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/json_read.h"
#include "cmd/larkmesh-devd/devd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lm;
  static base::JsonParser parser;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto cmd = cmd::larkmesh_devd::DecodeClientCommand(body, &parser);
  if (cmd.ok()) {
    (void)cmd::larkmesh_devd::CommandText(*cmd);
    (void)base::Marshal(*cmd);
  }
  return 0;
}

// The strict version reply: any body either decodes or gives the decoder's
// error; what decodes was one JSON value, and decodes the same once re-encoded.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "check.h"
#include "vendor_api/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<vendor::Stat_version> version = vendor::decodeStatVersion(body);
  if (!version) {
    FUZZ_CHECK(version.error().text.starts_with("decoding the version reply: "));
    return 0;
  }
  FUZZ_CHECK(nlohmann::ordered_json::accept(body));
  const auto root = nlohmann::ordered_json::parse(body);
  FUZZ_CHECK(root.is_null() || root.is_object());
  const nlohmann::ordered_json again = {{"status", version->Status}, {"data", version->Version}};
  Result<vendor::Stat_version> reread = vendor::decodeStatVersion(again.dump());
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(reread->Status == version->Status && reread->Version == version->Version);
  return 0;
}

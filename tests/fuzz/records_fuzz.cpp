// Fuzzes the decoding of the server's records: a reply either decodes or is an "unexpected reply"
// (no exception escapes), a decoded record encodes for the page without invalid UTF-8, and encoding
// then decoding again gives the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/decode.h"
#include "api/jobs.h"
#include "api/previews.h"
#include "api/resources.h"
#include "api/types.h"
#include "api/workspaces.h"
#include "fuzz_util.h"

using namespace orvanta;
using fuzz::require;

namespace {

template <class T>
void roundTrip(std::string_view raw) {
    auto decoded = api::decodeReply<T>(raw, "fuzz");
    if (!decoded) return;
    const nlohmann::json once = *decoded;
    const std::string text = once.dump();  // strict: throws on invalid UTF-8
    auto again = api::decodeReply<T>(text, "fuzz");
    require(again.has_value());
    require(nlohmann::json(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 14) {
        case 0: roundTrip<api::SystemInfo>(raw); break;
        case 1: roundTrip<api::Identity>(raw); break;
        case 2: roundTrip<api::Workspace>(raw); break;
        case 3: roundTrip<api::Job>(raw); break;
        case 4: roundTrip<api::JobRun>(raw); break;
        case 5: roundTrip<api::SavedResource>(raw); break;
        case 6: roundTrip<api::DataPreview>(raw); break;
        case 7: roundTrip<api::SpatialPreview>(raw); break;
        case 8: roundTrip<api::JobMap>(raw); break;
        case 9: roundTrip<api::JobMapPage>(raw); break;
        case 10: roundTrip<api::Catalog>(raw); break;
        case 11: roundTrip<api::FormatCatalog>(raw); break;
        case 12: roundTrip<api::PostGISDiscovery>(raw); break;
        case 13: roundTrip<api::TransformPreviewBundle>(raw); break;
    }
    auto list = api::decodeList<api::Job>(raw, "jobs", "fuzz");
    if (list) (void)nlohmann::json(*list).dump();
    return 0;
}

#pragma once
// The workspace life cycle on the server: upload or import, preparation, conversion, delivery and
// download of the result, with the records the server sends back and the file-name rules used
// when a result is saved to disk.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/record.h"
#include "util/context.h"
#include "util/failure.h"

namespace orvanta::api {

struct Field {
    std::string Name;
    std::string Type;
};

struct Issue {
    std::string Code;
    std::string Message;
};

struct Layer {
    std::string Name;
    std::int64_t FeatureCount = 0;
    bool HasGeometry = false;
    std::string GeometryType;
    std::string CRS;
    std::string EPSG;
    std::vector<Field> Fields;
};

struct ConvertOutput {
    std::string Filename;
    std::string Format;
    std::int64_t Size = 0;
};

struct DeliveryResult {
    std::string Type;
    std::string Host;
    std::string Path;
    std::string Key;
    std::string Schema;
    std::string Table;
    std::string Filename;
    std::string Status;
};

struct Workspace {
    std::string ID;
    std::string Status;
    std::string Filename;
    std::int64_t Size = 0;
    std::string DatasetType;
    std::string Format;
    std::string Driver;
    std::string CRS;
    std::string EPSG;
    std::vector<Layer> Layers;
    std::vector<Issue> Warnings;
    std::string ExpiresAt;
    std::optional<ConvertOutput> Output;
    std::optional<DeliveryResult> Delivery;
};

struct ConvertRequest {
    std::string OutputFormat;
    std::string TargetCRS;
    std::vector<std::string> Layers;
};

struct DownloadResult {
    std::string Filename;
    std::string ContentType;
    std::string Body;
};

// Filled by the application core for the page.
struct ConvertResult {
    std::string Filename;
    std::string Status;
};

struct DeliverResult {
    std::string Type;
    std::string Status;
    std::optional<DeliveryResult> Result;
};

// Field tables: wire keys in wire order, with their null/absent rules (util/wire.h).

constexpr auto wireFields(const Field*) { return std::tuple{wire::field("name", &Field::Name), wire::field("type", &Field::Type)}; }

constexpr auto wireFields(const Issue*) {
    return std::tuple{wire::field("code", &Issue::Code), wire::field("message", &Issue::Message)};
}

constexpr auto wireFields(const Layer*) {
    using namespace wire;
    using R = Layer;
    return std::tuple{field("name", &R::Name),
                      field("feature_count", &R::FeatureCount),
                      field("has_geometry", &R::HasGeometry),
                      field("geometry_type", &R::GeometryType, OmitEmpty),
                      field("crs", &R::CRS, OmitEmpty),
                      field("epsg", &R::EPSG, OmitEmpty),
                      field("fields", &R::Fields, OmitEmpty)};
}

constexpr auto wireFields(const ConvertOutput*) {
    using namespace wire;
    using R = ConvertOutput;
    return std::tuple{field("filename", &R::Filename), field("format", &R::Format, OmitEmpty),
                      field("size", &R::Size, OmitEmpty)};
}

constexpr auto wireFields(const DeliveryResult*) {
    using namespace wire;
    using R = DeliveryResult;
    return std::tuple{field("type", &R::Type, OmitEmpty),     field("host", &R::Host, OmitEmpty),
                      field("path", &R::Path, OmitEmpty),     field("key", &R::Key, OmitEmpty),
                      field("schema", &R::Schema, OmitEmpty), field("table", &R::Table, OmitEmpty),
                      field("filename", &R::Filename, OmitEmpty), field("status", &R::Status, OmitEmpty)};
}

constexpr auto wireFields(const Workspace*) {
    using namespace wire;
    using R = Workspace;
    return std::tuple{field("id", &R::ID),
                      field("status", &R::Status),
                      field("filename", &R::Filename, OmitEmpty),
                      field("size", &R::Size, OmitEmpty),
                      field("dataset_type", &R::DatasetType, OmitEmpty),
                      field("format", &R::Format, OmitEmpty),
                      field("driver", &R::Driver, OmitEmpty),
                      field("crs", &R::CRS, OmitEmpty),
                      field("epsg", &R::EPSG, OmitEmpty),
                      field("layers", &R::Layers, OmitEmpty),
                      field("warnings", &R::Warnings, OmitEmpty),
                      field("expires_at", &R::ExpiresAt),
                      field("output", &R::Output, OmitAbsent),
                      field("delivery", &R::Delivery, OmitAbsent)};
}

constexpr auto wireFields(const ConvertRequest*) {
    using namespace wire;
    using R = ConvertRequest;
    return std::tuple{field("output_format", &R::OutputFormat), field("target_crs", &R::TargetCRS, OmitEmpty),
                      field("layers", &R::Layers, OmitEmpty)};
}

constexpr auto wireFields(const ConvertResult*) {
    using namespace wire;
    return std::tuple{field("filename", &ConvertResult::Filename), field("status", &ConvertResult::Status, OmitEmpty)};
}

constexpr auto wireFields(const DeliverResult*) {
    using namespace wire;
    using R = DeliverResult;
    return std::tuple{field("type", &R::Type, OmitEmpty), field("status", &R::Status, OmitEmpty),
                      field("result", &R::Result, OmitAbsent)};
}

// Uploads a local file as a new workspace. The file is streamed from disk as the request body;
// it is never held in memory.
// `progress`, when set, follows the request body.
util::Result<Workspace> CreateWorkspace(const Client& client, const util::Context& ctx, const std::string& path,
                                        ProgressFunc progress = {});
// Imports a saved Source; `resource` may be null or an empty object.
util::Result<Workspace> CreateWorkspaceFromSource(const Client& client, const util::Context& ctx,
                                                  std::string_view sourceID, const nlohmann::json& resource);
util::Result<Workspace> CreatePreparedWorkspace(const Client& client, const util::Context& ctx,
                                                std::string_view sourceID, const nlohmann::json& resource,
                                                const nlohmann::json& plan);
// Sends `rawPlan` (JSON text) unchanged; a blank plan is sent as null.
util::Result<Workspace> PrepareWorkspace(const Client& client, const util::Context& ctx, std::string_view id,
                                         std::string_view rawPlan);
util::Result<Workspace> Deliver(const Client& client, const util::Context& ctx, std::string_view id,
                                std::string_view destinationID, const nlohmann::json& target);
util::Result<Workspace> GetWorkspace(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<Workspace> Convert(const Client& client, const util::Context& ctx, std::string_view id,
                                const ConvertRequest& request);
util::Result<DownloadResult> Download(const Client& client, const util::Context& ctx, std::string_view id);
// Streams the converted output into `destination`. The old file there stays as it was until the
// complete download replaces it in one rename; on any failure nothing is left behind. `progress`,
// when set, follows the body as it arrives.
util::Status DownloadToFile(const Client& client, const util::Context& ctx, std::string_view id,
                            std::string_view destination, ProgressFunc progress = {});

std::string SuggestedDownloadName(const Workspace* workspace);
std::string SanitizeFilename(std::string_view name);

// Shared with the other downloads to disk.

// The file name a Content-Disposition value names; nullopt when it names none.
std::optional<std::string> filenameFromDisposition(std::string_view value);
// Sends `request` and streams a 2xx body into `destination` through an exclusive temporary file
// in the same folder that is renamed over it once complete. Every failure (transport, HTTP status,
// local file) is a save error (wrapSaveError): the destination is untouched and no temporary file
// is left.
util::Status downloadToFile(const Client& client, const util::Context& ctx, Request request,
                            const std::filesystem::path& destination);

// Internal steps, exposed for tests.
// The multipart file name with backslash and double quote escaped and line breaks encoded, so
// that no name can end the part's header line.
std::string multipartFilename(std::string_view name);
// "form-data; name="file"; filename="..."" part header and the closing boundary, for `boundary`.
std::string multipartHead(std::string_view boundary, std::string_view filename);
std::string multipartTail(std::string_view boundary);

}  // namespace orvanta::api

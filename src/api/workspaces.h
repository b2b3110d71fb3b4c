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

void decode(const nlohmann::json& j, Field& v);
void decode(const nlohmann::json& j, Issue& v);
void decode(const nlohmann::json& j, Layer& v);
void decode(const nlohmann::json& j, ConvertOutput& v);
void decode(const nlohmann::json& j, DeliveryResult& v);
void decode(const nlohmann::json& j, Workspace& v);
void decode(const nlohmann::json& j, ConvertRequest& v);

void to_json(nlohmann::json& j, const Field& v);
void to_json(nlohmann::json& j, const Issue& v);
void to_json(nlohmann::json& j, const Layer& v);
void to_json(nlohmann::json& j, const ConvertOutput& v);
void to_json(nlohmann::json& j, const DeliveryResult& v);
void to_json(nlohmann::json& j, const Workspace& v);
void to_json(nlohmann::json& j, const ConvertRequest& v);
void to_json(nlohmann::json& j, const ConvertResult& v);
void to_json(nlohmann::json& j, const DeliverResult& v);
// Records the page sends (and records kept as JSON by the application core).
void from_json(const nlohmann::json& j, ConvertRequest& v);
void from_json(const nlohmann::json& j, Workspace& v);
void from_json(const nlohmann::json& j, ConvertOutput& v);
void from_json(const nlohmann::json& j, DeliveryResult& v);

// Uploads a local file as a new workspace. The file is streamed from disk as the request body;
// it is never held in memory.
util::Result<Workspace> CreateWorkspace(const Client& client, const util::Context& ctx, const std::string& path);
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
// complete download replaces it in one rename; on any failure nothing is left behind.
util::Status DownloadToFile(const Client& client, const util::Context& ctx, std::string_view id,
                            std::string_view destination);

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

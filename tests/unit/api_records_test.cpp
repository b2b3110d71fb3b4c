// Server records reach the page with their keys in wire order, whatever order the server sent.
// Each sample sets every key of its record (so none is left out as empty) and is read through a
// sorted JSON value, so its input order is alphabetical.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/assistant.h"
#include "api/jobs.h"
#include "api/previews.h"
#include "api/resources.h"
#include "api/types.h"
#include "api/workspaces.h"

namespace orvanta::api {
namespace {

using nlohmann::json;

// Decodes the sample into the record, encodes it again and returns the outermost keys in the order
// the encoder wrote them. Keys inside nested records are not looked at, so a nested record needs
// its own check.
template <class T>
std::vector<std::string> keysOf(const char* sample) {
    // Plain json keeps its keys sorted, so the order in which a sample happens to be written has
    // no effect on the result.
    const T record = json::parse(sample).get<T>();
    std::vector<std::string> keys;
    // The target must be ordered_json, which keeps insertion order. A plain json here would sort
    // the keys again and hide the order under test.
    const nlohmann::ordered_json encoded = util::wire::ordered(record);
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    return keys;
}

using Keys = std::vector<std::string>;

// A key added to a record has to be added to both its sample and its expected list; with the
// sample alone unchanged, an optional key could be missing without notice. The layers sample is a
// list with one empty object, so a Layer must also be readable when it has no keys.
TEST(RecordKeyOrder, WorkspaceRecords) {
    EXPECT_EQ(keysOf<Workspace>(R"({"status":"ready","size":3,"output":{"filename":"o"},"layers":[{}],"id":"w",
        "format":"GPKG","filename":"f","expires_at":"t","epsg":"4326","driver":"d","delivery":{"type":"s3"},
        "dataset_type":"vector","crs":"c","warnings":[{}]})"),
              (Keys{"id", "status", "filename", "size", "dataset_type", "format", "driver", "crs", "epsg", "layers",
                    "warnings", "expires_at", "output", "delivery"}));
    EXPECT_EQ(keysOf<Layer>(R"({"name":"n","has_geometry":true,"geometry_type":"g","fields":[{}],"feature_count":1,
        "epsg":"e","crs":"c"})"),
              (Keys{"name", "feature_count", "has_geometry", "geometry_type", "crs", "epsg", "fields"}));
}

// Empty lists such as operations and output_fields are present in the sample and must come back,
// so being empty is not the same as being absent for them.
TEST(RecordKeyOrder, JobRecords) {
    EXPECT_EQ(keysOf<Job>(R"({"updated_at":"u","transform_mode":"t","target_crs":"c","sql":"s","source_resource":{"a":1},
        "source_id":"s","source":{},"schedule":{},"review":{"r":1},"recipe_name":"r","recipe_id":"r",
        "python_script":"p","python_filename":"p","prospective_next_run_at":"p","pipeline":{"p":1},
        "output_format":"o","output_fields":[],"operations":[],"notifications":{"n":1},"next_run_at":"n",
        "name":"n","map_available":true,"last_run":{},"kind":"sync","id":"j","enabled":true,
        "destination_target":{"d":1},"destination_id":"d","destination":{},"description":"d","created_at":"c"})"),
              (Keys{"id", "name", "description", "enabled", "kind", "created_at", "updated_at", "source_id",
                    "source_resource", "transform_mode", "recipe_id", "recipe_name", "operations", "output_fields",
                    "sql", "python_script", "python_filename", "output_format", "target_crs", "pipeline",
                    "destination_id", "destination_target", "schedule", "notifications", "next_run_at",
                    "prospective_next_run_at", "source", "destination", "last_run", "review", "map_available"}));
    // The hour is 0, which is midnight and a real value, so the key must not be dropped as if it
    // were unset.
    EXPECT_EQ(keysOf<JobSchedule>(R"({"weekdays":["mon"],"weekday":"mon","timezone":"UTC","minute":5,"kind":"k",
        "interval":2,"hour":0,"day_of_month":1,"cron":"c"})"),
              (Keys{"kind", "timezone", "minute", "hour", "weekday", "weekdays", "day_of_month", "interval", "cron"}));
    // A duration of 0 is kept for the same reason: the key appears although the number is zero.
    EXPECT_EQ(keysOf<JobRun>(R"({"trigger":"t","status":"s","started_at":"s","snapshot":{"s":1},"result":{"r":1},
        "queued_at":"q","job_id":"j","id":"r","finished_at":"f","error":{"e":1},"duration_ms":0})"),
              (Keys{"id", "job_id", "trigger", "status", "queued_at", "started_at", "finished_at", "duration_ms",
                    "snapshot", "result", "error"}));
    // An empty values object still produces its key, which stands last in the row.
    EXPECT_EQ(keysOf<JobMapRow>(R"({"values":{},"id":"i","has_geometry":true,"bbox":[1]})"),
              (Keys{"id", "has_geometry", "bbox", "values"}));
}

TEST(RecordKeyOrder, CatalogPreviewAndResourceRecords) {
    // A catalog operation without parameters keeps the key, as null.
    EXPECT_EQ(keysOf<CatalogOp>(R"({"representation":"r","requires_geometry":true,"previewable":true,"name":"n",
        "layer_scoped":true,"id":"i","dataset_types":[],"changes_schema":true,"changes_crs":true,"category":"c"})"),
              (Keys{"id", "name", "category", "dataset_types", "requires_geometry", "changes_schema", "changes_crs",
                    "previewable", "representation", "layer_scoped", "parameters"}));
    EXPECT_EQ(keysOf<PublicFormat>(R"({"write":true,"read":true,"name":"n","multi_file":true,"label":"l","id":"i",
        "extensions":[],"driver":"d","directory":true,"common":true})"),
              (Keys{"id", "name", "extensions", "read", "write", "driver", "common", "multi_file", "directory",
                    "label"}));
    // The two lists are empty and still appear, with rows at the very end after the counts and
    // flags. The preview text test compares its keys with this same record encoding.
    EXPECT_EQ(keysOf<DataPreview>(R"({"workspace_id":"w","truncated":true,"rows":[],"row_count":1,
        "preview_row_count":1,"limit":1,"layer":"l","has_geometry":true,"geometry_type":"g","fields":[],"crs":"c"})"),
              (Keys{"workspace_id", "layer", "fields", "has_geometry", "geometry_type", "crs", "row_count",
                    "preview_row_count", "limit", "truncated", "rows"}));
    // This is the record as the page gets it, with workspace_id in front. The body made by
    // encodeTransformState leaves that key out, so the two encodings must not be swapped.
    EXPECT_EQ(keysOf<TransformState>(R"({"workspace_id":"w","sql":"s","python":{"script":"x"},"operations":[],
        "layers":["a"],"keep_columns":[]})"),
              (Keys{"workspace_id", "layers", "keep_columns", "operations", "sql", "python"}));
    // An empty configuration is still written as a key, between the type and the two time stamps.
    EXPECT_EQ(keysOf<SavedResource>(R"({"updated_at":"u","type":"t","name":"n","id":"i","created_at":"c",
        "configuration":{}})"),
              (Keys{"id", "name", "type", "configuration", "created_at", "updated_at"}));
    // The expected keys include the has_key flag but no key text.
    EXPECT_EQ(keysOf<AssistantProvider>(R"({"provider_type":"p","name":"n","model":"m","is_default":true,"id":"i",
        "has_key":true})"),
              (Keys{"id", "name", "provider_type", "model", "is_default", "has_key"}));
}

}  // namespace
}  // namespace orvanta::api

#pragma once
// The JSON record layer: declare a record once (shape.hpp), then write it with
// `to_json` / `to_json_pretty` (writer.hpp) and read it with `from_json<T>` (reader.hpp).

#include "json_record/error.hpp"
#include "json_record/reader.hpp"
#include "json_record/shape.hpp"
#include "json_record/writer.hpp"

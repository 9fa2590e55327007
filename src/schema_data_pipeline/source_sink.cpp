/*
 * Pairs each member of Source and Sink with its name on the wire, which gives both records their
 * CBOR form. Renaming a C++ member leaves the encoded data as it was, while changing a quoted
 * string changes what is written.
 */
#include "schema_data_pipeline/source_sink.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Both write every member, absent optionals as null.
MORVANE_CBOR_DEFINE(Source, record<Source>("Source",
    field("kind", &Source::kind),
    field("dataset", &Source::dataset),
    field("http", &Source::http),
    field("notify_channel", &Source::notify_channel),
    field("local_generator", &Source::local_generator),
    field("lance", &Source::lance),
    field("record", &Source::record),
    field("parquet_path", &Source::parquet_path),
    field("jsonl", &Source::jsonl)));

// write_sidecars is an optional flag, so unset stays distinct from false, whereas
// write_transactions has only two states.
MORVANE_CBOR_DEFINE(Sink, record<Sink>("Sink",
    field("kind", &Sink::kind),
    field("dataset", &Sink::dataset),
    field("hos_path", &Sink::hos_path),
    field("lance_path", &Sink::lance_path),
    field("postgres_table", &Sink::postgres_table),
    field("hos_bucket", &Sink::hos_bucket),
    field("lance_dataset_name", &Sink::lance_dataset_name),
    field("write_transactions", &Sink::write_transactions),
    field("transaction_hos_path", &Sink::transaction_hos_path),
    field("write_sidecars", &Sink::write_sidecars)));

}  // namespace morvane::schema_data_pipeline

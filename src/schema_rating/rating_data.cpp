#include "schema_rating/rating_data.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_rating {

MORVANE_CBOR_DEFINE(SimpleRating, record<SimpleRating>("SimpleRating",
    field("rating", &SimpleRating::rating),
    field("hardness", &SimpleRating::hardness),
    field("confidence", &SimpleRating::confidence)).required());

// Every member optional: a map may leave any out, but an array needs all three.
MORVANE_CBOR_DEFINE(ComplexRating, record<ComplexRating>("ComplexRating",
    field("label_rating", &ComplexRating::label_rating),
    field("confidence", &ComplexRating::confidence),
    field("hardness", &ComplexRating::hardness)).required());

MORVANE_CBOR_DEFINE(Rating, variants<Rating>("Rating",
    newtype<0>("Simple"),
    newtype<1>("Complex")));

// `rating` may be missing from a map, never from an array.
MORVANE_CBOR_DEFINE(RatingData, record<RatingData>("RatingData",
    field("model_policy", &RatingData::model_policy),
    field("rating_type", &RatingData::rating_type),
    field("rating", &RatingData::rating)).required());

}  // namespace morvane::schema_rating

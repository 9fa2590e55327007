// The generic conformance checks, run on the test records (later record types add their
// own rows in their components' tests).

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::schema_base::testing {
namespace {

TEST(Conformance, TestRecords) {
    check_conformance(ConformanceCase<Sample>{"struct Sample", Sample{"n", 3, 9, {1, 2}, {{"k", 1}}, true, 0.5}, 7});
    check_conformance(ConformanceCase<Inner>{"struct Inner", Inner{"k", 4}, 2});
    check_conformance(ConformanceCase<HashLike>{"struct HashLike", HashLike{{0xff}, 1}, 2});
    check_conformance(ConformanceCase<StrictPair>{"struct StrictPair", StrictPair{"a", 1}, 2, true, false});
    Options full;
    full.note = "n";
    full.codes = {1};
    full.direction = Direction::Descending;
    full.shape = Shape{Rect{1, 2}};
    full.functions = {Fn::Lower};
    check_conformance(ConformanceCase<Options>{"struct Options", full, 10});
    check_conformance(ConformanceCase<Expr>{"struct Expr", Expr{"f", {Box<Expr>(Expr{"x", {}})}}, 2});
}

}  // namespace
}  // namespace morvane::schema_base::testing

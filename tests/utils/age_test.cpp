// The one age rule on the shared table of cases (tests/utils/age_cases.json, which the page's
// calcAge test reads too), and the SQL function that hands the same rule to queries.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "support/birth_dates.hpp"
#include "support/test_support.hpp"
#include "utils/age.hpp"

namespace corvalen {
namespace {

TEST(Age, FullYearsOnTheGivenDateCaseByCase) {
  const auto table = nlohmann::json::parse(test::read_file(test::source_dir() / "tests/utils/age_cases.json"));
  // A table that parsed but held few or no cases would let the loop below pass while checking
  // nothing, so the size is tested first.
  ASSERT_GT(table["cases"].size(), 20u);
  for (const auto& c : table["cases"]) {
    const std::string birth = c["birth"];
    LocalDate today;
    // All three numbers must be read; "2024-03-09" gives year 2024, month 3 and day 9.
    ASSERT_EQ(std::sscanf(c["today"].get<std::string>().c_str(), "%d-%u-%u", &today.year, &today.month, &today.day), 3);
    // A null age in the table means the rule must give no age at all, which is different from an
    // age of 0.
    const std::optional<std::int32_t> expected =
        c["age"].is_null() ? std::nullopt : std::optional<std::int32_t>(c["age"].get<std::int32_t>());
    EXPECT_EQ(age_in_full_years(birth, today), expected) << birth << " on " << c["today"];
  }
}

TEST(Age, QueriesCountItTheSameWay) {
  auto conn = db::Connection::open_memory();
  ASSERT_TRUE(conn);
  // Generic, so that a text, a null and an integer can each be bound to the same query. It returns
  // a value, which rules out ASSERT macros, hence the explicit return when prepare fails.
  auto age = [&](const auto& birth) -> std::optional<std::int64_t> {
    auto st = conn->prepare("SELECT age_in_full_years(?)");
    EXPECT_TRUE(st);
    if (!st) return std::nullopt;
    st->bind_all(birth);
    // An error and a missing row both count as false here.
    EXPECT_TRUE(st->step().value_or(false));
    return st->get_opt_int(0);
  };
  EXPECT_EQ(age(test::birth_date(32, 1)), 31) << "the birthday is still to come";
  EXPECT_EQ(age(test::birth_date(32)), 32) << "the birthday is today";
  EXPECT_EQ(age(test::birth_date(0, 1)), std::nullopt) << "not born yet";
  EXPECT_EQ(age("1990/05/01"), std::nullopt);
  EXPECT_EQ(age(db::Null{}), std::nullopt);
  EXPECT_EQ(age(std::int64_t{1990}), std::nullopt) << "only a text is a birth date";
}

}  // namespace
}  // namespace corvalen

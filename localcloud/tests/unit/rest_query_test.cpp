// The projects table's query grammar and insert bodies, read without a
// server or a database.
#include <gtest/gtest.h>

#include "rest_query.hpp"

namespace localcloud {
namespace {

using nlohmann::json;

// An order as text, e.g. "name desc nullsfirst; id asc nullslast".
std::string describe(const std::vector<ProjectOrder>& order) {
  // Items are joined with "; ", so the text shows both direction and null placement for each
  // column.
  std::string out;
  for (const auto& o : order) {
    if (!out.empty()) out += "; ";
    out += o.column + (o.descending ? " desc" : " asc") + (o.nulls_first ? " nullsfirst" : " nullslast");
  }
  return out;
}

// Unless it is given, the null placement follows the direction: nullslast for asc, nullsfirst for
// desc. Spaces around items are trimmed, column names are case-sensitive, and one bad item refuses
// the whole order.
TEST(RestOrder, ReadsTheGatewayGrammarAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* order;  // nullptr: refused
  } cases[] = {
      {"name", "name asc nullslast"},
      {"name.asc", "name asc nullslast"},
      {"name.desc", "name desc nullsfirst"},
      {"created_at.desc.nullslast", "created_at desc nullslast"},
      {"created_at.asc.nullsfirst", "created_at asc nullsfirst"},
      {"status.nullsfirst", "status asc nullsfirst"},
      {"updated_at.desc,id", "updated_at desc nullsfirst; id asc nullslast"},
      {" name.desc , id.asc.nullsfirst ", "name desc nullsfirst; id asc nullsfirst"},
      {"id,name,status,created_at,updated_at",
       "id asc nullslast; name asc nullslast; status asc nullslast; created_at asc nullslast; updated_at asc nullslast"},
      // Not a column of the table.
      {"owner_id", nullptr},
      {"Name", nullptr},
      {"name.desc,secret", nullptr},
      // Not the grammar.
      {"", nullptr},
      {"name,", nullptr},
      {",name", nullptr},
      {"name.descending", nullptr},
      {"name.nullsfirst.desc", nullptr},
      {"name.asc.asc", nullptr},
      {"name.desc.nullslast.extra", nullptr},
      {"name..desc", nullptr},
      // Attempts to reach the SQL the order becomes.
      {"name;DROP TABLE projects", nullptr},
      {"name desc", nullptr},
      {"name.desc;--", nullptr},
      {"(select password_hash from users)", nullptr},
      {"name.desc) UNION SELECT", nullptr},
      {"1", nullptr},
      {"name\n.desc", nullptr},
  };
  for (const auto& k : cases) {
    const auto order = parse_rest_order(k.text);
    if (!k.order) {
      // The message is built only when the check fails, that is when an order was read, so *order
      // then holds a value.
      EXPECT_FALSE(order.has_value()) << "'" << k.text << "' read as " << describe(*order);
      continue;
    }
    ASSERT_TRUE(order.has_value()) << "'" << k.text << "' refused";
    EXPECT_EQ(describe(*order), k.order) << k.text;
  }
}

TEST(RestOrder, RefusesAColumnNameWithANulInside) {
  // The length 10 keeps the NUL and the text after it in the string: 4 + 1 + 5 characters.
  EXPECT_FALSE(parse_rest_order(std::string("name\0;drop", 10)).has_value());
}

// No select, or "*", gives every column; otherwise the variant holds either the named columns in
// the order given or the first name that is not a column.
TEST(RestSelect, NamesKnownColumnsOnly) {
  using Columns = std::vector<std::string>;
  EXPECT_EQ(std::get<Columns>(parse_rest_select(std::nullopt)), project_columns());
  EXPECT_EQ(std::get<Columns>(parse_rest_select("*")), project_columns());
  EXPECT_EQ(std::get<Columns>(parse_rest_select(" name , id ")), (Columns{"name", "id"}));
  EXPECT_EQ(std::get<std::string>(parse_rest_select("name,owner_id")), "owner_id");
  // A trailing comma reports an empty name.
  EXPECT_EQ(std::get<std::string>(parse_rest_select("name,")), "");
  EXPECT_EQ(std::get<std::string>(parse_rest_select("name,password_hash")), "password_hash");
}

TEST(RestFilters, OnlyEqualityOnKnownColumnsAndTheTablesOwnParametersPassOver) {
  // select, order, limit and apikey are skipped as the table's own parameters and are not read as
  // filters.
  const auto filters = parse_rest_filters({{"select", "id"},
                                           {"order", "name"},
                                           {"limit", "3"},
                                           {"apikey", "k"},
                                           {"status", "eq.draft"},
                                           {"name", "eq.a.b"}});
  const auto& read = std::get<std::vector<ProjectFilter>>(filters);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].column, "name");
  // Only the leading "eq." is taken off, so a value may itself contain dots.
  EXPECT_EQ(read[0].value, "a.b");
  // name is expected before status, though status is listed first.
  EXPECT_EQ(read[1].column, "status");
  EXPECT_EQ(read[1].value, "draft");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"status", "neq.draft"},
                                                                                    {"status", "draft"},
                                                                                    {"owner_id", "eq.someone"},
                                                                                    {"name;--", "eq.x"}}) {
    const auto refused = parse_rest_filters({{name, value}});
    ASSERT_TRUE(std::holds_alternative<Problem>(refused)) << name << "=" << value;
    // A negative operator, a bare value, an unknown column and a name with SQL in it all give the
    // same PGRST100 problem.
    EXPECT_EQ(std::get<Problem>(refused).code, "PGRST100");
  }
}

TEST(RestCount, WholeNumbersOfAtMostNineDigits) {
  // Plain digits only, at most nine, so 999999999 is the largest count; signs, spaces, fractions
  // and exponents are refused.
  EXPECT_EQ(parse_rest_count("0"), 0);
  EXPECT_EQ(parse_rest_count("25"), 25);
  EXPECT_EQ(parse_rest_count("999999999"), 999999999);
  for (const char* bad : {"", "-1", "+1", "1.5", "1e3", " 1", "1000000000", "x"})
    EXPECT_FALSE(parse_rest_count(bad).has_value()) << bad;
}

TEST(NewProjects, ReadsOneOrManyRowsAndAnswersTheFirstFault) {
  // A single object is read as one row, and a missing status becomes "draft".
  const auto one = std::get<std::vector<NewProject>>(parse_new_projects(json{{"name", "Trip"}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "Trip");
  EXPECT_EQ(one[0].status, "draft");
  const auto many = std::get<std::vector<NewProject>>(
      parse_new_projects(json::array({{{"name", "A"}, {"status", "done"}}, {{"name", "B"}}})));
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].status, "done");
  EXPECT_EQ(many[1].name, "B");

  struct Case {
    json body;
    const char* code;
  } cases[] = {
      {json(json::value_t::discarded), "PGRST102"},
      {json("text"), "PGRST102"},
      {json::array({1}), "PGRST102"},
      {json{{"name", "A"}, {"owner_id", "someone else"}}, "PGRST204"},
      {json{{"status", "draft"}}, "23502"},
      {json{{"name", nullptr}}, "23502"},
      {json{{"name", 5}}, "22P02"},
      {json{{"name", "A"}, {"status", false}}, "22P02"},
      {json::array({{{"name", "A"}}, {{"name", 5}}}), "22P02"},
  };
  // In an array the first faulty row answers, and every problem carries HTTP status 400.
  for (const auto& k : cases) {
    const auto read = parse_new_projects(k.body);
    ASSERT_TRUE(std::holds_alternative<Problem>(read)) << k.body.dump();
    EXPECT_EQ(std::get<Problem>(read).code, k.code) << k.body.dump();
    EXPECT_EQ(std::get<Problem>(read).status, 400) << k.body.dump();
  }
}

}  // namespace
}  // namespace localcloud

#include "control_api/connection_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelm::control_api {
namespace {

// A script of steps on a table of three; each admitted connection is named by a letter, and
// every close is recorded in order.
struct Step {
  char op;                   // 'a' admit, 'h' hold, 'r' release, 'x' remove
  char name;                 // the connection
  std::string closed_after;  // every connection closed so far, in order
  bool admitted = true;      // for 'a'
};

TEST(ConnectionTableTest, ClosesTheConnectionEvictableTheLongestAndRefusesWhenAllAreHeld) {
  const std::vector<std::vector<Step>> scripts = {
      // Full: the first admitted goes first.
      {{'a', 'A', ""}, {'a', 'B', ""}, {'a', 'C', ""}, {'a', 'D', "A"}, {'a', 'E', "AB"}},
      // A held connection is passed over; released, it counts as the newest.
      {{'a', 'A', ""},
       {'a', 'B', ""},
       {'a', 'C', ""},
       {'h', 'A', ""},
       {'a', 'D', "B"},
       {'r', 'A', "B"},
       {'a', 'E', "BC"},
       {'a', 'F', "BCD"},
       {'a', 'G', "BCDA"}},
      // All held: the newcomer is refused and nothing is closed; a removal makes room.
      {{'a', 'A', ""},
       {'a', 'B', ""},
       {'a', 'C', ""},
       {'h', 'A', ""},
       {'h', 'B', ""},
       {'h', 'C', ""},
       {'a', 'D', "", false},
       {'x', 'B', ""},
       {'a', 'E', ""},
       {'a', 'F', "E"}},
      // Ending an evicted connection, or one twice, changes nothing.
      {{'a', 'A', ""},
       {'a', 'B', ""},
       {'a', 'C', ""},
       {'a', 'D', "A"},
       {'x', 'A', "A"},
       {'x', 'B', "A"},
       {'x', 'B', "A"},
       {'a', 'E', "A"},
       {'a', 'F', "AC"}},
  };
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    ConnectionTable table(3);
    std::string closed;
    std::map<char, ConnectionTable::Id> ids;
    for (std::size_t i = 0; i < scripts[s].size(); ++i) {
      const auto& step = scripts[s][i];
      switch (step.op) {
        case 'a': {
          const auto id = table.admit([&closed, name = step.name] { closed += name; });
          EXPECT_EQ(id.has_value(), step.admitted) << "script " << s << " step " << i;
          if (id) ids[step.name] = *id;
          break;
        }
        case 'h': table.hold(ids.at(step.name)); break;
        case 'r': table.release(ids.at(step.name)); break;
        case 'x': table.remove(ids.at(step.name)); break;
      }
      EXPECT_EQ(closed, step.closed_after) << "script " << s << " step " << i;
      EXPECT_LE(table.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace pelm::control_api

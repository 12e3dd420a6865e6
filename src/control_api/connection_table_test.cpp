#include "control_api/connection_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelm::control_api {
namespace {

// A script of steps on a table of three places, one kept for tokenless newcomers; each admitted
// connection is named by a letter, and every close is recorded in order.
struct Step {
  char op;                   // 'a' admit, 'r' a request begins, 'v' vouch, 'x' remove
  char name;                 // the connection
  std::string closed_after;  // every connection closed so far, in order
  bool vouched = true;       // for 'v'
};

TEST(ConnectionTableTest, ClosesTheTokenlessConnectionIdleTheLongestAndKeepsRoomForNewcomers) {
  const std::vector<std::vector<Step>> scripts = {
      // Full: the first admitted goes first.
      {{'a', 'A', ""}, {'a', 'B', ""}, {'a', 'C', ""}, {'a', 'D', "A"}, {'a', 'E', "AB"}},
      // A request moves its connection to the back of the line.
      {{'a', 'A', ""},
       {'a', 'B', ""},
       {'a', 'C', ""},
       {'r', 'A', ""},
       {'a', 'D', "B"},
       {'a', 'E', "BC"},
       {'a', 'F', "BCA"}},
      // A token holder's connection is passed over, however long idle; token holders take two
      // places at most, so the third always makes room.
      {{'a', 'A', ""},
       {'v', 'A', ""},
       {'a', 'B', ""},
       {'v', 'B', ""},
       {'a', 'C', ""},
       {'v', 'C', "", false},
       {'a', 'D', "C"},
       {'a', 'E', "CD"},
       {'v', 'A', "CD"},
       {'x', 'B', "CD"},
       {'a', 'F', "CD"},
       {'v', 'F', "CD"},
       {'a', 'G', "CDE"}},
      // Ending a closed connection frees nothing more; a closed one is not vouched for.
      {{'a', 'A', ""},
       {'a', 'B', ""},
       {'a', 'C', ""},
       {'a', 'D', "A"},
       {'v', 'A', "A", false},
       {'x', 'A', "A"},
       {'a', 'E', "AB"},
       {'x', 'C', "AB"},
       {'a', 'F', "AB"},
       {'a', 'G', "ABD"}},
  };
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    ConnectionTable table(3, 1);
    std::string closed;
    std::map<char, ConnectionTable::Place*> places;
    for (std::size_t i = 0; i < scripts[s].size(); ++i) {
      const auto& step = scripts[s][i];
      switch (step.op) {
        case 'a':
          places[step.name] = &table.admit([&closed, name = step.name] { closed += name; });
          break;
        case 'r': places.at(step.name)->active(); break;
        case 'v':
          EXPECT_EQ(table.vouch(*places.at(step.name)), step.vouched)
              << "script " << s << " step " << i;
          break;
        case 'x': table.remove(*places.at(step.name)); break;
      }
      EXPECT_EQ(closed, step.closed_after) << "script " << s << " step " << i;
      EXPECT_LE(table.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace pelm::control_api

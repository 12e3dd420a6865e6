#pragma once
// The page side of a benchmark: a WebDriver script run under tests/e2e/run_headless.sh (Xvfb, a
// private D-Bus session), and the figures it prints, summed up over its runs.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelm::bench {

// Runs `python3 <script> <arguments...>` under the headless harness, its standard error passed
// through, and answers the JSON value on the last line of its standard output; null, with the
// reason on standard error, when it fails or prints none.
std::optional<nlohmann::json> run_page_side(const std::string& script,
                                            const std::vector<std::string>& arguments);

// The median and range of several runs' values (all zero for none).
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
Spread spread(std::vector<double> values);

// The value below which the share `fraction` of the values lie (nearest rank); 0 for none.
double percentile(std::vector<double> values, double fraction);

// Prints "<label>: median <m> (<low>-<high>) <unit>" and, for a target, "(target <= <t> <unit>)
// ok|MISSED" judged on the median.
void print_spread(const std::string& label, const Spread& value, const std::string& unit,
                  double target = 0);

}  // namespace pelm::bench

// score_der REFERENCE.rttm HYPOTHESIS.rttm: prints the diarization error rate in percent and its
// parts, in seconds: "DER 3.21 % speech 80.12 s missed 1.20 false-alarm 0.98 confusion 0.39".
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "der.hpp"

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: score_der REFERENCE.rttm HYPOTHESIS.rttm\n";
    return 2;
  }
  const auto text = [](const char* path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  };
  const auto e = turns_bench::score(text(argv[1]), text(argv[2]));
  std::cout << std::fixed << std::setprecision(2) << "DER " << 100 * e.rate() << " % speech " << e.speech
            << " s missed " << e.missed << " false-alarm " << e.falsealarm << " confusion " << e.confusion << '\n';
  return 0;
} catch (const std::exception& e) {
  std::cerr << "score_der: " << e.what() << '\n';
  return 1;
}

#include "test_tracks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testing_support {

namespace {

// Shifts the value out low byte first, so the file is little-endian, as WAV needs, whatever the
// byte order of the host: 16036 (0x3ea4) becomes a4 3e 00 00.
void put32(std::ofstream& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  out.write(bytes, 4);
}
void put16(std::ofstream& out, std::uint16_t v) {
  const char bytes[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.write(bytes, 2);
}

// Runs a program with the given environment additions, capturing its output in files; `handed`,
// when not -1, is open in it as descriptor 3, and `output`, when not -1, is its standard output
// in place of a file.
runresult spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment, int handed = -1,
                int output = -1) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envtext;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& add : environment) {
      // Compares the name together with its '=', so an addition of HOME=/tmp/x (five characters
      // compared) replaces HOME but leaves a variable such as HOMEPAGE alone. Each addition must
      // contain an '=': without one the compared length wraps to 0 and every inherited variable
      // would count as replaced.
      if (std::strncmp(*e, add.c_str(), add.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) envtext.emplace_back(*e);
  }
  envtext.insert(envtext.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  // Pointers are taken only once envtext has its final size; growing it afterwards could move the
  // strings and leave envp dangling.
  for (auto& e : envtext) envp.push_back(e.data());
  envp.push_back(nullptr);

  char outname[] = "/tmp/speaker-levels-test-out-XXXXXX";
  char errname[] = "/tmp/speaker-levels-test-err-XXXXXX";
  // Files rather than pipes: the child can write any amount to both streams without blocking while
  // the parent merely waits. mkstemp fills in the name in place, hence the writable arrays.
  const int outfd = ::mkstemp(outname);
  const int errfd = ::mkstemp(errname);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output >= 0 ? output : outfd, 1);
  posix_spawn_file_actions_adddup2(&actions, errfd, 2);
  // Comes after the other two duplications: should outfd or errfd itself be number 3, it has
  // already been copied to 1 or 2 before being overwritten here.
  if (handed >= 0) posix_spawn_file_actions_adddup2(&actions, handed, 3);
  // SIGPIPE ends the program as it would one started by a caller, even where the tests were
  // started with it ignored (which the program would inherit).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The status stays -1 for a program that was started but ended by a signal; one that could not
  // be started gets -2 below.
  runresult result{-1, {}, {}};
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  // With `output` given, nothing was sent to outfd and this text is empty.
  result.out = readdescriptor(outfd);
  result.err = readdescriptor(errfd);
  ::close(outfd);
  ::close(errfd);
  ::unlink(outname);
  ::unlink(errname);
  if (rc != 0) result.status = -2;
  return result;
}

// A canonical WAV header for `bytes` bytes of samples; the samples follow it.
std::ofstream wavheader(const std::filesystem::path& path, std::uint16_t formattag, int bits, int rate, int channels,
                        std::uint32_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const int width = bits / 8;
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, plus the samples.
  put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, formattag);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  // Bytes per second: 48000 Hz, one channel and 16 bits give 96000.
  put32(out, static_cast<std::uint32_t>(rate * channels * width));
  put16(out, static_cast<std::uint16_t>(channels * width));
  put16(out, static_cast<std::uint16_t>(bits));
  out.write("data", 4);
  put32(out, bytes);
  return out;
}

}  // namespace

void writewav16(const std::filesystem::path& path, int rate, int channels, const std::vector<std::int16_t>& samples) {
  std::ofstream out = wavheader(path, 1, 16, rate, channels, static_cast<std::uint32_t>(samples.size() * 2));
  for (const std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  // Stream errors stick, so this one test also catches a failed open or an earlier failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writewavfloat(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& samples) {
  std::ofstream out = wavheader(path, 3, 32, rate, channels, static_cast<std::uint32_t>(samples.size() * 4));
  for (const float s : samples) {
    std::uint32_t bits = 0;
    // Copies the float's bit pattern instead of converting its value: 1.0f is written as
    // 0x3f800000, not as 1.
    std::memcpy(&bits, &s, sizeof bits);
    put32(out, bits);
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Adds one value per frame, which is right for a single channel; the count must not be negative,
// as it is cast to an unsigned size.
void appendconstant(std::vector<std::int16_t>& samples, std::int16_t value, std::int64_t frames) {
  samples.insert(samples.end(), static_cast<std::size_t>(frames), value);
}

scratchhome::scratchhome() {
  // Seeded once per process, so later homes continue the same sequence and get names of their own.
  static std::mt19937_64 random(std::random_device{}());
  home_ = std::filesystem::temp_directory_path() / ("speaker-levels-home-" + std::to_string(random()));
  folder_ = home_ / "Library" / "Application Support" / "Kelmora Extension" / "TEMPFILES";
  std::filesystem::create_directories(folder_);
}

scratchhome::~scratchhome() {
  // Errors are collected and dropped, since a destructor must not throw, least of all while a
  // failed test unwinds.
  std::error_code ignored;
  // Tests may leave the folder read-only; give the owner its rights back before removing it.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(home_, ignored);
}

std::vector<std::string> builtprogram(const std::string& program) {
  // SPEAKER_LEVELS_EMULATOR is the build's emulator as quoted words, each followed by a comma;
  // empty in a native build.
  std::vector<std::string> command{SPEAKER_LEVELS_EMULATOR};
  // The tests themselves run on an emulated processor (SPEAKER_LEVELS_TEST_CPU, see
  // CMakeLists.txt): the programs they start run on the same one.
  if (const char* cpu = std::getenv("SPEAKER_LEVELS_TEST_CPU"); cpu != nullptr && command.empty()) {
    command = {"qemu-x86_64", "-cpu", cpu};
  }
  command.push_back(program);
  return command;
}

runresult runtool(const std::filesystem::path& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = builtprogram(SPEAKER_LEVELS_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return spawn(command, {"HOME=" + home.string()});
}

runresult runtoolwith(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, int handed) {
  std::vector<std::string> command = builtprogram(SPEAKER_LEVELS_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables{"HOME=" + home.string()};
  variables.insert(variables.end(), environment.begin(), environment.end());
  return spawn(command, variables, handed);
}

runresult runcommand(const std::vector<std::string>& command) { return spawn(command, {}); }

runresult runcommandinto(const std::vector<std::string>& command, int output) { return spawn(command, {}, -1, output); }

// Rewinds first, because a child writing through a duplicated descriptor moves the offset shared
// with the parent to the end. A read error ends the text just as the end of the file does.
std::string readdescriptor(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A file that cannot be opened gives "", the same as an empty one; tests that care must check for
// existence separately.
std::string readfile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writefile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Also false when ffmpeg is not installed, as spawn then reports -2.
  return spawn(command, {}).status == 0;
}

std::string readinglist(const std::string& reading, int n) {
  std::string text = "[";
  // The separator goes before every reading but the first: "-1" three times gives [-1, -1, -1],
  // and n = 0 gives [].
  for (int i = 0; i < n; ++i) text += (i == 0 ? "" : ", ") + reading;
  return text + "]";
}

bool inci() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; an unset variable or "1" does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

void rowmissing(const std::string& what, const std::string& why) {
  if (inci()) {
    // Under CI a left-out row is a failure, so missing coverage there cannot pass as a mere skip.
    ADD_FAILURE() << "row left out: " << what << ": " << why;
  } else {
    // Records the skip and returns from here only: the caller goes on with the other rows, and
    // the test is reported as skipped unless one of them fails.
    GTEST_SKIP() << "row left out: " << what << ": " << why;
  }
}

}  // namespace testing_support

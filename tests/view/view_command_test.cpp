// Runs the real executable, as a caller would, to check what it prints and returns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The arguments, each in single quotes for the shell (the test's own paths hold no quotes).
std::string quoted(std::initializer_list<std::string> arguments) {
    std::string line;
    for (const auto& argument : arguments) line.append(" '").append(argument).append("'");
    return line;
}

struct outcome {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ViewCommand : public testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("view-command-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    outcome run(const std::string& arguments) {
        std::string command = quoted({VIEW_BINARY});
        command.append(" ").append(arguments).append(" >").append(quoted({(dir / "out").string()}));
        command.append(" 2>").append(quoted({(dir / "err").string()}));
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
    }

    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
};

TEST_F(ViewCommand, DrawsTheResultQuietly) {
    const auto picture = dir / "demo.svg";
    const auto result = run(quoted({VIEW_FIXTURES "/demo.json", picture.string(), "--rate", "10"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(slurp(picture).starts_with("<?xml"));
}

TEST_F(ViewCommand, HelpAndVersionGoToStandardOutput) {
    for (const char* request : {"--help", "-h"}) {
        const auto result = run(request);
        EXPECT_EQ(result.status, 0) << request;
        EXPECT_TRUE(result.out.starts_with("usage: speaker-levels-view RESULT.json OUT.svg")) << result.out;
        EXPECT_EQ(result.err, "") << request;
    }
    const auto version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("speaker-levels-view ")) << version.out;
    EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
    EXPECT_EQ(version.err, "");
}

// Options take their value as the next argument or after '='; both set the same thing.
TEST_F(ViewCommand, OptionValuesMayFollowAnEqualsSign) {
    const std::string result = write("r.json", R"({"speaker1info":[-30.0, -30.0, -30.0]})");
    for (const std::string& options : {std::string("--rate=0.1 --threshold=-40"), std::string("--rate 0.1 --threshold -40")}) {
        const auto picture = dir / "r.svg";
        const auto outcome = run(quoted({result, picture.string()}) + " " + options);
        EXPECT_EQ(outcome.status, 0) << options << ": " << outcome.err;
        const std::string svg = slurp(picture);
        EXPECT_NE(svg.find("at 0.1 windows/s"), std::string::npos) << options;
        EXPECT_NE(svg.find("nobody reached -40 dBFS"), std::string::npos) << options;
        std::filesystem::remove(picture);
    }
}

// The tool writes {} for a speaker count of 0 or less; the viewer draws that rather than refuse it.
TEST_F(ViewCommand, DrawsAResultWithoutSpeakers) {
    const auto picture = dir / "none.svg";
    const auto result = run(quoted({write("none.json", "{}"), picture.string()}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_NE(slurp(picture).find("No speakers in this result"), std::string::npos);
}

TEST_F(ViewCommand, FailuresGiveOneLineOnStandardErrorAndNoPicture) {
    const std::string bad = write("bad.json", R"({"speaker1info":[-1.0, "loud"]})");
    const std::string picture = (dir / "bad.svg").string();
    const std::string missing = (dir / "missing.json").string();
    const std::string unreachable = (dir / "no-dir" / "x.svg").string();
    const std::string prefix = "speaker-levels-view: error: ";
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {quoted({bad, picture}),
         prefix + "malformed result file: " + bad + ": reading 1 of \"speaker1info\" is a string, not a number\n"},
        {quoted({missing, picture}), prefix + "cannot open the result file: " + missing + ": No such file or directory\n"},
        {quoted({dir.string(), picture}), prefix + "cannot open the result file: " + dir.string() + ": Is a directory\n"},
        {quoted({VIEW_FIXTURES "/demo.json", unreachable}),
         prefix + "cannot create the picture: " + unreachable + ": No such file or directory\n"},
        {"a.json b.svg --rate 0", "speaker-levels-view: error: invalid option: --rate: windows per second must be above 0\n"},
        {"a.json b.svg --rate ten", "speaker-levels-view: error: invalid option: --rate: \"ten\" is not a number\n"},
        {"a.json b.svg --rate=", "speaker-levels-view: error: invalid option: --rate: \"\" is not a number\n"},
        {"a.json b.svg --rate=-2", "speaker-levels-view: error: invalid option: --rate: windows per second must be above 0\n"},
        {"a.json b.svg --threshold", "speaker-levels-view: error: invalid option: --threshold: a value must follow\n"},
        {"a.json b.svg --width 3", "speaker-levels-view: error: invalid option: --width: unknown (see --help)\n"},
        {"a.json", "speaker-levels-view: error: invalid arguments: expected RESULT.json and OUT.svg (see --help)\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.arguments);
        EXPECT_NE(result.status, 0) << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
        EXPECT_EQ(result.err, c.line);
    }
    EXPECT_FALSE(std::filesystem::exists(picture));
}

}  // namespace

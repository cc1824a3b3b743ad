// The kinds of failure that end a run, each with the exit status a calling program acts on.
//
// The values follow sysexits.h, which macOS callers know, and are the same on every system. A
// failure is raised where its kind is known (the command line, the decoder, the result file's
// writing, the removal) and carried unchanged up to main, which prints its one line and exits
// with its status. Only this header is shared; it needs nothing of the rest of the program, so
// the analysis and the result file raise these without knowing the run.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

namespace speaker_levels {

// Each comment starts with the status's name in sysexits.h. The help text, the man page, the
// callers' guide and the example callers list these statuses; tests/documentation_test.py reads
// this enum and fails when one of them leaves out, adds or renames a status.
enum class failurekind {
  usage = 64,       // EX_USAGE: the command line
  data = 65,        // EX_DATAERR: a track that is not audio, is damaged or is outside the formats read
  noinput = 66,     // EX_NOINPUT: a track or the working folder that does not exist
  software = 70,    // EX_SOFTWARE: anything else: out of memory, a limit of the program, an internal error
  cantcreate = 73,  // EX_CANTCREAT: the result file cannot be created at its path
  io = 74,          // EX_IOERR: reading or writing fails part way
  permission = 77,  // EX_NOPERM: a track that may not be read or removed, a result file that may not be written
};

inline int exitstatus(failurekind kind) { return static_cast<int>(kind); }

class failure : public std::runtime_error {
 public:
  failure(failurekind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  failurekind kind() const { return kind_; }

 private:
  failurekind kind_;
};

// The kind an operating system's error stands for when a file is opened, read or removed:
// missing, not permitted, or the disk failing; `otherwise` for every other reason.
inline failurekind kindoferror(int error, failurekind otherwise) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return failurekind::noinput;  // no file can be found at such a path
    case EACCES:
    case EPERM: return failurekind::permission;
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return failurekind::io;
    case ENOMEM:
    case EMFILE:
    case ENFILE: return failurekind::software;  // the process's or the system's limits
    default: return otherwise;
  }
}

}  // namespace speaker_levels

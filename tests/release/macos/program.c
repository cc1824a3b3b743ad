/* A stand-in for both executables of the macOS archive: a few bytes of code linked for macOS
 * against the planted libSystem stub, holding the texts the archive check looks for. Built with
 * -DVERSION="\"X.Y.Z\""; with -DIMPORT_ARM64_ONLY it also calls what only the arm64 stub exports. */
int puts(const char *);
#ifdef IMPORT_ARM64_ONLY
void arm64_only(void);
#endif

static const char *const texts[] = {
    "speaker-levels SPEAKERS WINDOWS_PER_SECOND TRACK...",
    "Measures each speaker's track, window by window, in dBFS",
    VERSION,
    "usage: speaker-levels-view RESULT.json OUT.svg",
    "speaker-levels-view " VERSION,
};

int main(int argc, char **argv) {
    (void)argv;
#ifdef IMPORT_ARM64_ONLY
    arm64_only();
#endif
    return puts(texts[(unsigned)argc % (sizeof texts / sizeof texts[0])]);
}

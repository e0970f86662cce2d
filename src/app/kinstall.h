#pragma once
// The whole life of one installer run: options, machine checks, the
// welcome page, the download of the configuration and the packages, their
// checks, the sponsor offer, the installation with its progress page, the
// removal of out-of-date runtimes, the auto-update component, the usage
// pings and the closing pages. It refuses to go on with a file that fails
// its digest or signature, and never shows a window when the run is silent.

#include <string>

#include "base/errors.h"

// What the process around the sequence provides.
struct KinstallHost {
    // Whether windows can be shown (a display was opened on the UI thread).
    bool displayAvailable = false;
};

// The exit code of a run that needs windows but has no display.
inline constexpr int kNoDisplayExitCode = -2;

// `commandLine`: the whole Windows command line, program name first.
// Returns the run's exit code (see README).
int WinMain(ModuleHandle instance, const void* previous, const std::string& commandLine, int show,
            const KinstallHost& host);

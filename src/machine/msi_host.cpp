#include "machine/msi_host.h"

#include <fcntl.h>
#include <libgcab.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace machine::msi {

namespace fs = std::filesystem;

bool safeName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 32 || std::strchr("\\/:<>\"|?*", c) != nullptr) {
            return false;
        }
    }
    // Windows drops trailing dots and blanks: "..." or ".. " would climb too.
    const auto last = name.find_last_not_of(". ");
    return last != std::string::npos;
}

namespace {

struct Extract {
    const fs::path* staging;
    std::map<std::string, fs::path>* files;
    std::string bad;
    unsigned count = 0;
};

gboolean onFile(GCabFile* file, gpointer data) {
    auto* x = static_cast<Extract*>(data);
    const char* raw = gcab_file_get_name(file);
    const std::string name = raw != nullptr ? raw : "";
    if (!safeName(name) || x->files->count(name) != 0) {
        if (x->bad.empty()) x->bad = name;
        return FALSE;
    }
    const std::string staged = "f" + std::to_string(++x->count);
    gcab_file_set_extract_name(file, staged.c_str());
    (*x->files)[name] = *x->staging / staged;
    return TRUE;
}

}  // namespace

bool extractCabinet(const fs::path& cabinet, const fs::path& staging,
                    std::map<std::string, fs::path>& files, std::string& error) {
    GFile* in = g_file_new_for_path(cabinet.c_str());
    GError* gerr = nullptr;
    GFileInputStream* stream = g_file_read(in, nullptr, &gerr);
    g_object_unref(in);
    if (stream == nullptr) {
        error = gerr != nullptr ? gerr->message : "cannot read cabinet";
        if (gerr != nullptr) g_error_free(gerr);
        return false;
    }
    GCabCabinet* cab = gcab_cabinet_new();
    bool ok = gcab_cabinet_load(cab, G_INPUT_STREAM(stream), nullptr, &gerr);
    Extract x{&staging, &files, {}, 0};
    if (ok) {
        GFile* dir = g_file_new_for_path(staging.c_str());
        ok = gcab_cabinet_extract_simple(cab, dir, onFile, &x, nullptr, &gerr);
        g_object_unref(dir);
    }
    if (!ok) error = gerr != nullptr ? gerr->message : "cannot unpack cabinet";
    if (gerr != nullptr) g_error_free(gerr);
    g_object_unref(cab);
    g_object_unref(stream);
    if (!x.bad.empty()) {
        error = "cabinet entry with a name that leaves its folder: " + x.bad;
        return false;
    }
    return ok;
}

int runProgram(const fs::path& program, const std::vector<std::string>& args,
               const fs::path& workDir, const fs::path& machineRoot, std::string& error) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KOVA_MACHINE=", 13) != 0) env.emplace_back(*e);
    }
    env.push_back("KOVA_MACHINE=" + machineRoot.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot start " + program.string() + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "lost the program " + program.string();
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        error = program.string() + " was killed";
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace machine::msi

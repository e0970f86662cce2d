#pragma once
// A list of files and folders to delete at the end of a run, executed as one
// batch: files, folders removed with their whole content, and folders
// removed only when empty. Each entry runs only when it exists; a failure
// is logged and the batch goes on, so a cleanup never ends a run. Links are
// removed, never followed: a link in the list, or inside a listed folder,
// goes and its target stays.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// Where a producer registers files that must be deleted at exit (the
// downloader registers each file it completes).
class CleanupList {
public:
    virtual ~CleanupList() = default;
    virtual void add(const std::string& path) = 0;
};

class DeletionList : public CleanupList {
public:
    enum class Kind { File, Folder, EmptyFolder };
    struct Entry {
        std::string path;
        Kind kind;
        bool operator==(const Entry&) const = default;
    };

    DeletionList() = default;
    DeletionList(const DeletionList&) = delete;
    DeletionList& operator=(const DeletionList&) = delete;

    // A file (thread-safe, like every call here).
    void add(const std::string& path) override { addFile(path); }
    void addFile(const std::string& path);
    // A folder and everything in it.
    void addFolder(const std::string& path);
    // A folder that goes only when nothing is left in it.
    void addEmptyFolder(const std::string& path);

    // Runs the entries in the order they were added and empties the list.
    void execute() noexcept;
    std::vector<Entry> entries() const;

private:
    void push(const std::string& path, Kind kind);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

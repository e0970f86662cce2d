#include "base/deletion_list.h"

#include <exception>
#include <utility>

#include "base/file_utils.h"
#include "base/logger.h"

void DeletionList::push(const std::string& path, Kind kind) {
    std::lock_guard lock(mutex_);
    entries_.push_back({path, kind});
}

void DeletionList::addFile(const std::string& path) {
    push(path, Kind::File);
}
void DeletionList::addFolder(const std::string& path) {
    push(path, Kind::Folder);
}
void DeletionList::addEmptyFolder(const std::string& path) {
    push(path, Kind::EmptyFolder);
}

std::vector<DeletionList::Entry> DeletionList::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void DeletionList::execute() noexcept {
    std::vector<Entry> batch;
    {
        // Deleting happens outside the lock: producers may still add.
        std::lock_guard lock(mutex_);
        batch.swap(entries_);
    }
    for (const Entry& entry : batch) {
        try {
            if (!FileUtils::fileExists(entry.path)) continue;
            switch (entry.kind) {
                case Kind::File:
                    FileUtils::deleteFile(entry.path);
                    break;
                case Kind::Folder:
                    FileUtils::deleteDirectory(entry.path, true);
                    break;
                case Kind::EmptyFolder:
                    FileUtils::removeDirectory(entry.path);
                    break;
            }
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        } catch (...) {
            KDS_LOG_UNKNOWN_CAUGHT();
        }
    }
}

#pragma once
// The installer's working files: where downloads go and what they are
// called, the checks each downloaded file passes before it is used (its
// digest, its unpacking, its signature), and the country look-up of the
// usage pings. Failures are reported by result, message text and the run's
// lastErrorDetail (900 missing, 901 corrupt, 904 not unpacked).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct FileRecord {
    std::string name;            // the file's name on the server
    std::string localPath;       // where it is kept in the working folder
    std::string expectedDigest;  // 64 lower-case hex digits, or empty
};

class InstallerFiles {
public:
    // productType 0 runtime, 1 development kit, 2 graphics toolkit;
    // bitness 32 or 64; version the product version text ("1.8.0_60").
    InstallerFiles(int productType, int bitness, std::string version);
    // This build's product.
    static InstallerFiles forThisBuild();

    // <user shell folder>\Corvid\Kova\<prefix><version>[_x64]. Throws
    // "GetUserShellFolder failed" when the user's folder cannot be found.
    std::string workDir() const;
    // Makes workDir() a private folder of this user (see
    // FileUtils::createPrivateDirectory).
    void prepareWorkDir() const;
    // <user shell folder>\Corvid\Kova\AU
    std::string autoUpdateDir() const;

    std::unique_ptr<FileRecord> full() const;
    std::unique_ptr<FileRecord> patch() const;
    std::unique_ptr<FileRecord> autoUpdate() const;
    std::unique_ptr<FileRecord> sponsorLibrary() const;
    // Server name "Kova3BillDevices_<locale>.png", kept as "Kova3BillDevices.png".
    std::unique_ptr<FileRecord> sponsorImage(const std::string& locale) const;
    // The patch base image of this version's family when present, else empty.
    std::string patchBaseImage() const;

    // The expected digest of a published file, by name without regard to
    // case; empty for a name not in the table.
    static std::string digestOf(const std::string& name);

private:
    std::unique_ptr<FileRecord> record(const std::string& name) const;
    std::string packageName(const char* kind) const;

    int productType_;
    int bitness_;
    std::string version_;
};

// The user's LocalLow folder (the roaming one on old Windows). Throws
// "GetUserShellFolder failed".
std::string userShellFolder();

bool IsFileDownloaded(const FileRecord* file, std::string* errorText);
bool UncompressDownloadedFile(const FileRecord* file, std::string* errorText);
// The size a downloaded package unpacks to, from its LZMA header; empty
// when the file cannot be read or its header does not say.
std::optional<std::uint64_t> unpackedSizeOf(const FileRecord* file);
// Unpacks `packagePath` in place through "<folder>\msi.tmp". The package is
// replaced only after a complete, successful decode; on any failure it is
// left as it was and msi.tmp is gone.
bool ExtraUnCompression(const std::string& folder, const std::string& packagePath);
// 0 trusted, -4 not trusted (unsigned, or signed under no trusted root), -5
// any other failure. A file that fails is deleted, so it cannot be used.
int CheckFileIntegrity(const std::string& path, const std::string* sourceUrl);
// Sets the run's countryCode; false (with "YY") on any failure.
bool GetCountry();

// End of the run: the working folder, the auto-update folder, and the
// Corvid folder when empty.
void removeWorkingFolders(const InstallerFiles& files);
// Start-up: "baseimage8" of both patch caches.
void removeStaleBaseImages();

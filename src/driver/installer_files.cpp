#include "driver/installer_files.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/deletion_list.h"
#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/lzma_alone.h"
#include "base/sysinfo.h"
#include "base/tstrings.h"
#include "config/run_state.h"
#include "driver/digest_settings.h"
#include "driver/installer_state.h"
#include "machine/authenticode.h"
#include "net/hash_sha256.h"
#include "net/http_connection.h"
#include "net/net_utils.h"
#include "products/kova_version.h"

namespace {

struct DigestRow {
    const char* name;
    const char* digest;
};
constexpr DigestRow kDigests[] = {
    {"au.msi", digests::kAutoUpdate},
    {"krt1.8.0_60full.msi", digests::kFull},
    {"krt1.8.0_60patch.msi", digests::kPatch},
};
static_assert(isDigestText(digests::kAutoUpdate) && isDigestText(digests::kFull) &&
                  isDigestText(digests::kPatch),
              "package digests must be 64 lower-case hexadecimal digits");

// The folder part of a path, up to and including its last separator; ".\"
// when it has none.
std::string folderOf(const std::string& path) {
    const auto sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string(".\\") : path.substr(0, sep + 1);
}

void setError(std::string* errorText, const std::string& text) {
    if (errorText) *errorText = text.substr(0, 2047);
}

}  // namespace

std::string userShellFolder() {
    try {
        return SysInfo::getUserAppDataLowDir();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        KDS_THROW(std::runtime_error, "GetUserShellFolder failed");
    }
}

InstallerFiles::InstallerFiles(int productType, int bitness, std::string version)
    : productType_(productType), bitness_(bitness), version_(std::move(version)) {}

InstallerFiles InstallerFiles::forThisBuild() {
    const ProductFacts& p = productFacts();
    return InstallerFiles(p.type, p.bitness, p.version);
}

std::string InstallerFiles::workDir() const {
    const ProductFacts facts{productType_, bitness_, version_, {}};
    std::string last = facts.prefix() + version_;
    if (bitness_ == 64) last += "_x64";
    return userShellFolder() + "\\Corvid\\Kova\\" + last;
}

void InstallerFiles::prepareWorkDir() const { FileUtils::createPrivateDirectory(workDir()); }

std::string InstallerFiles::autoUpdateDir() const { return userShellFolder() + "\\Corvid\\Kova\\AU"; }

std::string InstallerFiles::packageName(const char* kind) const {
    const ProductFacts facts{productType_, bitness_, version_, {}};
    return facts.prefix() + version_ + kind + (bitness_ == 64 ? "64" : "") + ".msi";
}

std::unique_ptr<FileRecord> InstallerFiles::record(const std::string& name) const {
    auto file = std::make_unique<FileRecord>();
    file->name = name;
    file->localPath = FileUtils::join(workDir(), name);
    file->expectedDigest = digestOf(name);
    return file;
}

std::unique_ptr<FileRecord> InstallerFiles::full() const { return record(packageName("full")); }
std::unique_ptr<FileRecord> InstallerFiles::patch() const { return record(packageName("patch")); }
std::unique_ptr<FileRecord> InstallerFiles::autoUpdate() const { return record("au.msi"); }
std::unique_ptr<FileRecord> InstallerFiles::sponsorLibrary() const { return record("kova_sp.dll"); }

std::unique_ptr<FileRecord> InstallerFiles::sponsorImage(const std::string& locale) const {
    auto file = std::make_unique<FileRecord>();
    file->name = "Kova3BillDevices_" + locale + ".png";
    file->localPath = FileUtils::join(workDir(), "Kova3BillDevices.png");
    return file;
}

std::string InstallerFiles::patchBaseImage() const {
    // Only schemes with a family number have a base image; others throw the
    // version's own error.
    const KovaVersion version(version_);
    if (version.tag() != KovaVersionDetails::kLegacyTag && version.tag() != KovaVersionDetails::kKep223Tag) {
        KovaVersion::throwUnrecognizedVersionType();
    }
    const int family = version.components()[1];
    const std::string path =
        FileUtils::join(SysInfo::getPatchCache(bitness_), "baseimagefam" + std::to_string(family));
    return FileUtils::fileExists(path) ? path : std::string();
}

std::string InstallerFiles::digestOf(const std::string& name) {
    for (const auto& row : kDigests) {
        if (tstrings::equalsIgnoreCase(name, row.name)) {
            return Checksum<HashSHA256, std::string>::verify(row.digest);
        }
    }
    return {};
}

bool IsFileDownloaded(const FileRecord* file, std::string* errorText) {
    if (file == nullptr) KDS_THROW(std::logic_error, "NULL file");
    if (!FileUtils::fileExists(file->localPath)) {
        setError(errorText, "File " + file->localPath + " does not exist.");
        runState().lastErrorDetail = 900;
        return false;
    }
    HashSHA256 hash;
    hash.appendFile(file->localPath);
    if (hash.getValue() == file->expectedDigest) {
        return true;
    }
    setError(errorText, "Downloaded File " + file->localPath + " is corrupt.");
    runState().lastErrorDetail = 901;
    return false;
}

std::optional<std::uint64_t> unpackedSizeOf(const FileRecord* file) {
    if (file == nullptr) return std::nullopt;
    const FileUtils::FilePtr in = FileUtils::openRegularHostFile(FileUtils::hostPath(file->localPath));
    unsigned char header[13];
    if (!in || std::fread(header, 1, sizeof header, in.get()) != sizeof header) return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 12; i >= 5; --i) size = (size << 8) | header[i];
    // All ones: the stream does not announce its size.
    if (size == ~std::uint64_t{0}) return std::nullopt;
    return size;
}

bool UncompressDownloadedFile(const FileRecord* file, std::string* errorText) {
    if (file == nullptr) KDS_THROW(std::logic_error, "NULL file");
    const std::string folder = folderOf(file->localPath);
    if (ExtraUnCompression(folder, file->localPath)) {
        return true;
    }
    setError(errorText, "Uncompression of downloaded file failed.");
    runState().lastErrorDetail = 904;
    // A decoder program an older installer left here is not needed.
    const std::string tool = FileUtils::join(folder, "LZMA_EXE");
    if (FileUtils::fileExists(tool)) {
        try {
            FileUtils::deleteFile(tool);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        }
    }
    return false;
}

bool ExtraUnCompression(const std::string& folder, const std::string& packagePath) {
    if (folder.empty() || packagePath.empty() || !FileUtils::fileExists(packagePath)) {
        return false;
    }
    std::string dir = folder;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    const std::string temp = dir + "\\msi.tmp";
    if (FileUtils::fileExists(temp)) {
        try {
            FileUtils::deleteFile(temp);
        } catch (const std::exception&) {
            logit("ExtraUnCompression: Unable to delete temporary un-compressed file: " + temp);
            return false;
        }
    }
    std::string why;
    unsigned long code = decodeLzmaAloneFile(packagePath, temp, LzmaDecodeLimits{}, &why);
    if (code == 0) {
        try {
            // Replaced in one step: the package is never gone before its
            // unpacked form is complete.
            FileUtils::moveFile(temp, packagePath, MOVEFILE_REPLACE_EXISTING);
            return true;
        } catch (const SysError& e) {
            code = e.code();
            why = e.what();
        }
    }
    KDS_WARNING("unpacking " << packagePath << " failed: " << why);
    try {
        if (FileUtils::fileExists(temp)) FileUtils::deleteFile(temp);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    logit("ExtraUnCompression: Failed with error " + std::to_string(code));
    return false;
}

namespace {

int verifyOnce(const std::string& path) {
    std::string detail;
    std::int32_t result = machine::kTrustSystemError;
    try {
        result = machine::verifyAuthenticode(FileUtils::hostPath(path), &detail);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    if (result == machine::kTrustSuccess) return 0;
    KDS_WARNING("signature of " << path << " not accepted (0x" << std::hex
                                << static_cast<std::uint32_t>(result) << std::dec << "): " << detail);
    // An unsigned file and one signed under no trusted root are both files
    // nobody vouches for; a broken signature or a failed check is an error.
    return result == machine::kTrustSubjectNotTrusted || result == machine::kTrustNoSignature ? -4 : -5;
}

}  // namespace

int CheckFileIntegrity(const std::string& path, const std::string* sourceUrl) {
    KDS_INFO("Verify integrity of \"" << path << "\" file from \""
                                      << (sourceUrl ? net::redactUrl(*sourceUrl) : std::string("(null)"))
                                      << "\"...");
    // The second pass of the platform could ask the user to run an untrusted
    // file anyway; here nobody is asked and the file stays refused, so one
    // verification decides for every source.
    const int result = verifyOnce(path);
    if (result == 0) {
        return 0;
    }
    try {
        if (FileUtils::fileExists(path)) FileUtils::deleteFile(path);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    KDS_ERROR("Integrity verification failed for \"" << path << "\"");
    return result;
}

bool GetCountry() {
    RunState& state = runState();
    state.countryCode = "YY";
    if (state.countryLookupUrl.empty() || !NetUtils::isAllowedUrl(state.countryLookupUrl)) {
        return false;
    }
    std::string stored;
    if (readPolicyValue(3, &stored, "Country")) {
        state.countryCode = stored;
        return true;
    }
    try {
        HttpConnection::Request request;
        request.url = state.countryLookupUrl;
        request.allowHttp = true;
        request.method = HttpConnection::HEAD;
        request.userAgent = "kucheck";
        auto response = HttpConnection::connect(request, true);
        const std::string value = response.getCustomHeaderText("COUNTRY").substr(0, 65535);
        if (value.size() != 2) {
            KDS_THROW(std::runtime_error, "Invalid country value : '" + value + "'");
        }
        state.countryCode = value;
        if (writePolicyValue(std::string_view(value), "Country")) {
            KDS_INFO("Save Country Code " << value << " after GetCountry()");
        }
        return true;
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
    state.countryCode = "YY";
    return false;
}

void removeWorkingFolders(const InstallerFiles& files) {
    DeletionList list;
    try {
        list.addFolder(files.workDir());
        list.addFolder(files.autoUpdateDir());
        list.addEmptyFolder(userShellFolder() + "\\Corvid");
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    list.execute();
}

void removeStaleBaseImages() {
    for (int bits : {32, 64}) {
        try {
            const std::string path = FileUtils::join(SysInfo::getPatchCache(bits), "baseimage8");
            if (FileUtils::fileExists(path)) FileUtils::deleteFile(path);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        }
    }
}

/*
 * Works out the program's folders and keeps them in globals, finds the programs it runs, and turns
 * channel names and ids into paths. init_config fills the globals and must run before anything
 * that builds on them, as they are empty until then. The path functions at the end check or
 * rewrite a name before it is joined to a folder.
 */
#include "varnick/config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "varnick/platform/process.hpp"
#include "varnick/util/clock.hpp"

namespace fs = std::filesystem;

namespace varnick {

fs::path BASE_DIR;
fs::path DATA_DIR;
fs::path OLD_DIR;
fs::path REC_DIR;
fs::path CLIP_DIR;
fs::path SETTINGS_FILE;
fs::path SCAN_DIR;
fs::path UPLOAD_DIR;

DataFolders choose_data_folders(const EnvLookup& env, const fs::path& home) {
    DataFolders out;
    fs::path parent;
    if (auto appdata = env("APPDATA")) {
        parent = fs::path(*appdata);  // an empty value gives a relative folder
    } else {
        parent = home;
    }
    auto join = [](const fs::path& p, const char* name) { return p.empty() ? fs::path(name) : p / name; };
    out.old = join(parent, "Ostrivane");
    auto vh = env("VARNICK_HOME");
    // An empty VARNICK_HOME counts as not set. Only a set one marks the folder as explicit, which
    // keeps init_config from moving the old folder there.
    if (vh && !vh->empty()) {
        out.data = fs::path(*vh);
        out.explicit_home = true;
    } else {
        out.data = join(parent, APP_NAME);
    }
    return out;
}

fs::path home_folder() {
    // An unset or empty HOME falls back to the user database, then to the current folder.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

fs::path executable_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return fs::weakly_canonical(exe).parent_path();
}

// Sets every path derived from the data folder together, so they cannot point into different ones.
// BASE_DIR and OLD_DIR are left alone.
void set_data_dir(const fs::path& data) {
    DATA_DIR = data;
    REC_DIR = data / "recordings";
    CLIP_DIR = data / "clips";
    SETTINGS_FILE = data / "settings.json";
    SCAN_DIR = data / "scans";
    UPLOAD_DIR = data / "uploads";
}

void make_folders(std::initializer_list<fs::path> folders) {
    for (const fs::path& p : folders) {
        std::error_code ec;
        fs::create_directories(p, ec);
        // A folder that already exists is no error. The second test also catches a path that
        // exists as something else without an error code being set.
        if (ec || !fs::is_directory(p)) {
            throw std::runtime_error("cannot create folder " + p.string() + ": " +
                                     (ec ? ec.message() : std::string("a file is in the way")));
        }
    }
}

void init_config() {
    BASE_DIR = executable_folder();
    auto env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    DataFolders f = choose_data_folders(env, home_folder());
    set_data_dir(f.data);
    OLD_DIR = f.old;
    // The old folder takes the place of the default data folder only when nothing stands there
    // yet, so existing data is never replaced.
    if (!f.explicit_home) {
        struct stat st{};
        bool old_is_dir = ::stat(OLD_DIR.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // lstat does not follow links, so even a dangling link at this path counts as existing and
        // stops the move.
        bool data_exists = ::lstat(DATA_DIR.c_str(), &st) == 0;
        if (old_is_dir && !data_exists) {
            ::rename(OLD_DIR.c_str(), DATA_DIR.c_str());  // a failure is ignored
        }
    }
    // Has to come after the move: a data folder created earlier would count as existing, and the
    // old one would stay where it is.
    make_folders({DATA_DIR, REC_DIR, CLIP_DIR});
}

std::string find_program(const std::string& name) {
    // Before BASE_DIR is set an empty path is passed, since joining would give "bin" relative to
    // the current folder.
    auto found = find_executable(name, BASE_DIR.empty() ? fs::path() : BASE_DIR / "bin");
    if (!found) throw std::runtime_error(name + " not found");
    return found->string();
}

std::string find_ffmpeg() { return find_program("ffmpeg"); }

std::vector<std::string> ffmpeg_command(const std::string& ffmpeg, const std::vector<std::string>& args,
                                        bool writes_files) {
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error"};
    // "-y" lets ffmpeg overwrite an output file without asking. It stands before the caller's
    // arguments, together with the other general options.
    if (writes_files) argv.push_back("-y");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Leading "@" signs are dropped, so "@name" gives "name". A name that cannot serve as one folder
// name is written as "_" and hex digits instead: "a/b" gives "_612f62", and an empty one just "_".
std::string channel_dir_name(std::string_view name) {
    size_t i = 0;
    while (i < name.size() && name[i] == '@') ++i;
    std::string_view rest = name.substr(i);
    bool only_dots = !rest.empty() && rest.find_first_not_of('.') == std::string_view::npos;
    bool unsafe = rest.empty() || only_dots;
    for (char c : rest) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; the cast keeps UTF-8 names readable.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) unsafe = true;
    }
    if (rest.size() > 200) unsafe = true;
    if (!unsafe) return std::string(rest);
    std::string out = "_";
    // Room for two hex digits and the closing NUL.
    char hex[4];
    // At most 100 bytes are written out, so the result has at most 201 characters.
    for (char c : rest.substr(0, 100)) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

// Takes exactly one path component: "..", or a "/" inside the name, could lead out of the parent,
// and a NUL would cut the path short in system calls.
fs::path child_path(const fs::path& parent, std::string_view component) {
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string_view::npos || component.find('\0') != std::string_view::npos) {
        throw std::runtime_error("unsafe file name: " + std::string(component));
    }
    return parent / std::string(component);
}

// The id is checked before it becomes part of a path, so a malformed one throws and never reaches
// the file system.
fs::path clip_dir(std::string_view id) {
    if (!is_valid_id(id)) throw std::runtime_error("not a clip id: " + std::string(id));
    return CLIP_DIR / std::string(id);
}

fs::path scan_dir(std::string_view id) {
    if (!is_valid_id(id)) throw std::runtime_error("not a scan id: " + std::string(id));
    return SCAN_DIR / std::string(id);
}

fs::path upload_path(std::string_view name) { return child_path(UPLOAD_DIR, name); }

}  // namespace varnick

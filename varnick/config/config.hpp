#pragma once
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/version.hpp"

namespace varnick {

// Windows' CREATE_NO_WINDOW; kept as the flag every FFmpeg child is started
// with. It has no effect on this platform.
inline constexpr int NO_WINDOW = 0x08000000;

// Folders, fixed once by init_config() at start-up (tests may set them).
extern std::filesystem::path BASE_DIR;       // the executable's folder
extern std::filesystem::path DATA_DIR;
extern std::filesystem::path OLD_DIR;        // the earlier product's folder
extern std::filesystem::path REC_DIR;
extern std::filesystem::path CLIP_DIR;
extern std::filesystem::path SETTINGS_FILE;
// The scanning module's folders: one folder per scan job, and uploaded videos.
extern std::filesystem::path SCAN_DIR;
extern std::filesystem::path UPLOAD_DIR;

// The settings defaults, in file order, made from SETTING_KEYS (settings.hpp).
const Json& DEFAULTS();

// Settings that hold the chat services' credentials: stored and changeable
// like any setting, but never part of what the web API shows.
bool is_credential_key(std::string_view key);

// The data folder and the earlier folder for an environment given as a lookup
// (nothing for an unset variable) and the home folder.
struct DataFolders {
    std::filesystem::path data;
    std::filesystem::path old;
    bool explicit_home = false;  // a non-empty VARNICK_HOME chose the data folder
};
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
DataFolders choose_data_folders(const EnvLookup& env, const std::filesystem::path& home);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_folder();

// The folder of the running executable, absolute, links resolved.
std::filesystem::path executable_folder();

// Creates each folder with its parents, in order. Throws std::runtime_error
// naming the first that cannot be created or is not a folder afterwards.
void make_folders(std::initializer_list<std::filesystem::path> folders);

// Fixes every folder constant from the environment, moves the earlier folder
// once when it applies, and creates DATA_DIR, REC_DIR and CLIP_DIR.
// Throws when a folder cannot be created.
void init_config();

// Sets DATA_DIR and the folders under it without touching the disk (tests).
void set_data_dir(const std::filesystem::path& data);

// Path of an outside program (FFmpeg, streamlink, yt-dlp): BASE_DIR/bin
// first, then the absolute entries of PATH; only executable regular files
// count. Throws std::runtime_error(name + " not found"). Searches again at
// every call.
std::string find_program(const std::string& name);

// find_program("ffmpeg").
std::string find_ffmpeg();

// An FFmpeg command line: `ffmpeg` (the executable), "-hide_banner",
// "-loglevel", "error", then "-y" when the run writes files, then `args`.
std::vector<std::string> ffmpeg_command(const std::string& ffmpeg, const std::vector<std::string>& args,
                                        bool writes_files = true);

// A channel name as one safe folder name: leading "@" removed; an empty name,
// one of only dots, or one with a separator or control character is encoded
// so it can never name anything outside its parent folder.
std::string channel_dir_name(std::string_view name);

// `parent` / `component`, refusing any component that is not one plain name
// (empty, ".", "..", or holding "/" or a NUL). Throws std::runtime_error.
std::filesystem::path child_path(const std::filesystem::path& parent, std::string_view component);

// The folder of a clip or scan, for an id of the exact id form only.
// Throws std::runtime_error for any other id.
std::filesystem::path clip_dir(std::string_view id);
std::filesystem::path scan_dir(std::string_view id);

// An uploaded file's path, for one plain file name only (child_path's rules).
std::filesystem::path upload_path(std::string_view name);

}  // namespace varnick

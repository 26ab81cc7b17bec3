// The caption step of the render worker: the speech of a clip's new source
// becomes "captions.json" and the clip's quote.
#include <filesystem>
#include <stdexcept>

#include "varnick/captions/quote.hpp"
#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/cutter/record_values.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/platform/files.hpp"

namespace fs = std::filesystem;

namespace varnick {

void Renderer::_captions(const std::string& cid) {
    if (!settings->flag("captions")) return;
    const fs::path folder = clip_dir(cid);
    // A source without sound has nothing to recognise; it renders silent.
    if (!has_audio_stream(folder / "source.mp4", &stop_)) return;

    update(cid, {{"status", "captions"}});
    try {
        caption_run(cid);
    } catch (...) {
        // Marked, so that a new render of the clip makes its captions first.
        try {
            update(cid, {{"captions_failed", true}});
        } catch (...) {
            // the clip's failure is recorded by the worker all the same
        }
        throw;
    }
}

void Renderer::caption_run(const std::string& cid) {
    const fs::path folder = clip_dir(cid);
    run_ffmpeg({"-i", "source.mp4", "-vn", "-ac", "1", "-ar", "16000", "audio.wav"}, folder, {}, &stop_);
    // Removed when the step ends, however it ends.
    const fs::path wav = folder / "audio.wav";
    RemoveOnExit remove_wav(wav);

    const Transcript transcript = hooks_.transcribe(wav.string(), settings->text("caption_model"),
                                                    settings->text("caption_language"));
    write_json(folder / "captions.json", transcript);

    const std::optional<Json> rec = store->get(cid);  // a copy taken under the store's lock
    if (!rec) throw std::runtime_error("This clip no longer exists");
    const double t_in = record_number(*rec, "in");
    const double t_out = record_number(*rec, "out");
    const double moment = t_in + settings->number("clip_before");
    const Json words = transcript.is_object() && transcript.contains("words") ? transcript["words"] : Json::array();
    Json fields{{"quote", make_quote(words, t_in, t_out, moment)}};
    if (json_value(*rec, "captions_failed", false)) fields["captions_failed"] = false;
    update(cid, fields);
}

}  // namespace varnick

#pragma once
// The ggml library under the speech engine, set up once per process before
// any other of its functions is called.
namespace varnick {
namespace speech {

// Sends the log of ggml and whisper.cpp to the "captions" logger (errors at
// debug level, the rest at trace level), keeps an internal assertion from
// trying to attach a debugger, and readies the half-float tables. Any thread;
// only the first call does anything.
void init_ggml_once();

}  // namespace speech
}  // namespace varnick

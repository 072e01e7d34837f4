// The window's audio: the audio output on the window's state, at its volume.
#include <cstddef>
#include <cstdint>

#include "host/host_audio.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"

namespace ostrel {

void host_audio_open(HostWindow::Impl& impl)
{
    // The state's address becomes the callback's userdata, so the Impl must stay where it is until
    // host_audio_close(). HostWindow::open() moves only the owning pointer, not the object.
    host_audio_open(impl.audio, host_audio_callback, &impl);
}

void host_audio_close(HostWindow::Impl& impl)
{
    host_audio_close(impl.audio);
}

void host_audio_push(HostWindow::Impl& impl, const int16_t* samples, size_t count)
{
    // The volume is handed over with each push, so a change made by set_volume() counts from the
    // next push on.
    host_audio_push(impl.audio, impl.volume, samples, count);
}

void host_audio_set_playing(HostWindow::Impl& impl, bool playing)
{
    host_audio_set_playing(impl.audio, playing);
}

bool host_audio_playing(const HostWindow::Impl& impl)
{
    return host_audio_playing(impl.audio);
}

void host_audio_background(HostWindow::Impl& impl)
{
    host_audio_background(impl.audio);
}

void host_audio_foreground(HostWindow::Impl& impl)
{
    host_audio_foreground(impl.audio);
}

// Turns SDL's untyped pointer back into the window's state. Null userdata is passed on as a null
// output, not dereferenced.
void host_audio_callback(void* userdata, uint8_t* stream, int bytes)
{
    auto* impl = static_cast<HostWindow::Impl*>(userdata);
    host_audio_pull(impl != nullptr ? &impl->audio : nullptr, stream, bytes);
}

void HostWindow::push_audio(const int16_t* samples, size_t count)
{
    if (!is_open()) return;
    host_audio_push(*impl_, samples, count);
}

void HostWindow::set_audio_playing(bool playing)
{
    if (!is_open()) return;
    host_audio_set_playing(*impl_, playing);
}

bool HostWindow::audio_playing() const
{
    return is_open() && host_audio_playing(*impl_);
}

}  // namespace ostrel

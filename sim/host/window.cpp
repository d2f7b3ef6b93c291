/*
 * Shows the machine's first screen in an SDL window and passes the host's keys to the machine's
 * keyboard. The constructor takes the size from the first picture and builds window, renderer and
 * texture, each on the one before. The owner then calls refresh() over and over: each call handles
 * the waiting events, but draws only when frame_time has passed. A key goes from SDL's code
 * through key_name(), or as a plain character, to a key number.
 */
#include "host/window.h"

#include "core/error.h"

#include <SDL.h>
#include <chrono>

namespace decsim {
namespace {

// At most 25 pictures a second.
constexpr auto frame_time = std::chrono::milliseconds(40);

// The name of the key of the machine's keyboard that stands for a key of the host's.
const char* key_name(SDL_Keycode key)
{
    switch (key) {
    case SDLK_RETURN:
        return "return";
    case SDLK_KP_ENTER:
        return "enter";
    case SDLK_BACKSPACE:
        return "delete";
    case SDLK_TAB:
        return "tab";
    case SDLK_SPACE:
        return "space";
    case SDLK_ESCAPE:
        return "f11"; // the keyboard has no Escape key
    case SDLK_LSHIFT:
        return "shift";
    case SDLK_RSHIFT:
        return "right-shift";
    case SDLK_LCTRL:
        return "control";
    case SDLK_RCTRL:
        return "control";
    case SDLK_LALT:
        return "compose";
    case SDLK_RALT:
        return "right-compose";
    case SDLK_CAPSLOCK:
        return "lock";
    case SDLK_LEFT:
        return "left";
    case SDLK_RIGHT:
        return "right";
    case SDLK_UP:
        return "up";
    case SDLK_DOWN:
        return "down";
    case SDLK_HOME:
        return "find";
    case SDLK_INSERT:
        return "insert";
    case SDLK_DELETE:
        return "remove";
    case SDLK_END:
        return "select";
    case SDLK_PAGEUP:
        return "prior";
    case SDLK_PAGEDOWN:
        return "next";
    case SDLK_F1:
        return "f1";
    case SDLK_F2:
        return "f2";
    case SDLK_F3:
        return "f3";
    case SDLK_F4:
        return "f4";
    case SDLK_F5:
        return "f5";
    case SDLK_F6:
        return "f6";
    case SDLK_F7:
        return "f7";
    case SDLK_F8:
        return "f8";
    case SDLK_F9:
        return "f9";
    case SDLK_F10:
        return "f10";
    case SDLK_F11:
        return "f11";
    case SDLK_F12:
        return "f12";
    case SDLK_APPLICATION: // the Menu key
        return "do";
    // No failure yet: key_number() then tries the key as a character.
    default:
        return nullptr;
    }
}

std::optional<uint8_t> key_number(SDL_Keycode key)
{
    if (const char* name = key_name(key))
        return key_named(name);
    // SDL gives keys that print an ASCII character that character as their code, so the A key is
    // 97 and is looked up as "a". Codes of other keys lie far above 0x80, and 0 is SDL's unknown
    // key.
    if (key > 0 && key < 0x80) {
        const char character = char(key);
        return key_named(std::string_view(&character, 1));
    }
    return std::nullopt;
}

} // namespace

// The machine is held by reference and must outlive the window. width and height stay those of the
// first picture, for which the texture is made.
struct window::state {
    machine& m;
    SDL_Window* shown = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    unsigned width = 0, height = 0;
    std::chrono::steady_clock::time_point last_frame{};
};

window::window(machine& m) : state_(std::make_unique<state>(state{.m = m}))
{
    if (m.screens.empty())
        throw user_error(std::string("the ") + m.model.name + " has no screen");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        throw user_error(std::string("no window: ") + SDL_GetError());
    // Without a display SDL falls back to drivers that show nothing, which would leave the console unseen.
    const std::string driver = SDL_GetCurrentVideoDriver();
    // A driver without a display is accepted only when the environment names that very driver, as
    // with SDL_VIDEODRIVER=dummy.
    const char* chosen = SDL_getenv("SDL_VIDEODRIVER");
    if ((driver == "offscreen" || driver == "dummy") && (!chosen || driver != chosen)) {
        // The destructor does not run when a constructor throws, so SDL is shut down here.
        SDL_Quit();
        throw user_error("no window: there is no display to show it on");
    }
    const picture first = m.screens.front()->show();
    state& s = *state_;
    s.width = first.width;
    s.height = first.height;
    s.shown = SDL_CreateWindow("decsim", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, int(s.width),
                               int(s.height), SDL_WINDOW_RESIZABLE);
    s.renderer = s.shown ? SDL_CreateRenderer(s.shown, -1, 0) : nullptr;
    s.texture = s.renderer ? SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGB888,
                                               SDL_TEXTUREACCESS_STREAMING, int(s.width), int(s.height))
                           : nullptr;
    // Each step above is skipped when the one before failed, so this one test covers all three,
    // and SDL's error is still that of the step that failed.
    if (!s.texture)
        throw user_error(std::string("no window: ") + SDL_GetError());
    // The window can be resized; SDL scales the picture to it and keeps its proportions.
    SDL_RenderSetLogicalSize(s.renderer, int(s.width), int(s.height));
}

window::~window()
{
    state& s = *state_;
    // The texture belongs to the renderer and the renderer to the window, so they go in reverse
    // order of their making.
    if (s.texture)
        SDL_DestroyTexture(s.texture);
    if (s.renderer)
        SDL_DestroyRenderer(s.renderer);
    if (s.shown)
        SDL_DestroyWindow(s.shown);
    SDL_Quit();
}

bool window::refresh()
{
    state& s = *state_;
    for (SDL_Event event; SDL_PollEvent(&event);) {
        if (event.type == SDL_QUIT)
            return false;
        // The host's own key repeats are dropped, so the keyboard is told only of real presses and
        // releases. Without a keyboard the keys are ignored.
        if ((event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) && !event.key.repeat && s.m.keys)
            if (const auto number = key_number(event.key.keysym.sym))
                s.m.keys->set_key(*number, event.type == SDL_KEYDOWN);
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the events, so keys get through even on calls that draw nothing.
    if (now - s.last_frame < frame_time)
        return true;
    s.last_frame = now;
    const picture shown = s.m.screens.front()->show();
    // A picture of another size would not fit the texture, so it is not drawn and the window keeps
    // what it had.
    if (shown.width == s.width && shown.height == s.height) {
        // The last argument is the length of a row in bytes: 4096 for a width of 1024.
        SDL_UpdateTexture(s.texture, nullptr, shown.pixels.data(), int(s.width * sizeof(uint32_t)));
        SDL_RenderClear(s.renderer);
        SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
        SDL_RenderPresent(s.renderer);
    }
    return true;
}

} // namespace decsim

// The installer's run, from the greeting to the web address.
#pragma once

// How the run changes the telephony tables: with the run's own statements, or
// (--online) by rebuilding each beside the live one, for a PBX taking calls.
enum class Mode { plain, online };

int runInstaller(Mode mode = Mode::plain);

// The installer's run, from the greeting to the web address.
#pragma once

int runInstaller();

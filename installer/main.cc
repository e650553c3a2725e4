#include "flow.h"

int main() { return runInstaller(); }

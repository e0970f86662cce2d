#pragma once
// The res scheme as a bare WebKitGTK program would serve it: the same
// compiled resources, looked up by upper-case name.

void registerBareResScheme();

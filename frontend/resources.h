#pragma once
// The page's files, compiled into the program as Qt resources under :/frontend.

namespace orvanta::frontend {

// Registers the page's resources. The page library is a static archive: calling this is what
// links them into the program. Safe to call more than once.
bool registerPageResources();

}  // namespace orvanta::frontend

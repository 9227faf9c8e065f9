#pragma once

namespace dudirid {

// Qt 6.4 masks a password entry's text when an assistive technology asks for
// it, but sends every typed character in plain text in its text-changed
// events, which any client on the accessibility bus receives. This filter
// replaces the text in those events with the mask. Install once, after the
// application object exists.
void install_secret_text_filter();

}  // namespace dudirid

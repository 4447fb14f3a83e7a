// Shared inside the line editor: paged printing of listings.
#pragma once

// Starts a listing: the line counter is reset.
void le_page_begin() noexcept;
// Prints text (lines ended by "\n" are written with "\r\n"); false when the user stopped the
// listing at a pause.
bool le_page_print(const char *text) noexcept;

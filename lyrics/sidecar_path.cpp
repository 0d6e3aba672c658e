/*
 * Converts the UTF-8 path to UTF-16, applies the sidecar rule, and frees the intermediate copy.
 */
#include "lyrics/sidecar_path.h"

#include <stdlib.h>

#include "engine/strutil.h"
#include "lyrics/lyrics_text.h"

wchar_t* SidecarPathFor(const char* path) {
    wchar_t* wide = Utf8ToWide(path);
    if (!wide)
        return NULL;
    wchar_t* sidecar = SidecarPathFromWide(wide);
    free(wide);
    return sidecar;
}

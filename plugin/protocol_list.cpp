#include "plugin/protocol_list.h"

#include <string.h>

void AppendProtocolName(char* list, const char* name) {
    size_t used = strlen(list);
    size_t length = strlen(name);
    // The name, its space and the terminator must fit in the first 399 bytes.
    if (used + length + 2 > kProtocolListSize - 1)
        return;
    memcpy(list + used, name, length);
    list[used + length] = ' ';
    list[used + length + 1] = '\0';
}

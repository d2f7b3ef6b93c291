// Whatever is read can be written, and reads back as the same tree.
#include <string>

#include "libprop/proplib.h"

extern "C" int LLVMFuzzerTestOneInput(const char* bytes, size_t size)
{
    prop_kern_init();
    prop_ref dict(prop_dictionary_internalize(std::string(bytes, size).c_str()));

    if (char* text = prop_dictionary_externalize(dict)) {
        KASSERT(prop_object_equals(dict, prop_ref(prop_dictionary_internalize(text))));
        free(text);
    }
    return 0;
}

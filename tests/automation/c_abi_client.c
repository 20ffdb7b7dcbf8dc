/* A plain C client of the library: the header is C and the function table callable from C. */
#include <stdio.h>
#include <string.h>

#include "automation/include/oravlen.h"

int RavlenCClientGetInfo(int port, unsigned eqId, char* out, size_t size) {
    IRavlen* object = NULL;
    char* reply = NULL;
    RAVLEN_HRESULT hr = RavlenCreateObject(RAVLEN_CLSID, &object);
    if (hr != RAVLEN_S_OK) return (int)hr;
    object->lpVtbl->SetServerAddress(object, "127.0.0.1", (uint16_t)port);
    hr = object->lpVtbl->EqGetInfo(object, eqId, &reply);
    if (hr == RAVLEN_S_OK) {
        snprintf(out, size, "%s", reply);
        RavlenFreeString(reply);
    }
    object->lpVtbl->Release(object);
    return (int)hr;
}

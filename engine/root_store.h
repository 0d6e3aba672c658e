// The trusted roots that the direct open hands to FFmpeg's TLS layer: a PEM file written once per
// process into the temporary folder from the Windows "ROOT" certificate store, holding every
// root that the TLS library can read. Made on first use by whichever thread asks (one-time
// initialisation, no lock of ours); removed again at unload.
#pragma once

// The file's path (system code page, as the TLS library opens it), or NULL when the store could
// not be read or held no usable root: the caller then has nothing to verify peers against.
const char* RootCertificateFile(void);

// Deletes the file this process wrote, if any. Called at unload.
void RemoveRootCertificateFile(void);

/*
 * Builds the trusted roots file on first use via InitOnceExecuteOnce: the Windows ROOT store is
 * walked, each certificate the TLS library parses is appended as PEM, and the text is written to a
 * per-process file in the temporary folder. RootCertificateFile returns the path only when that
 * write fully succeeded.
 */
#include "engine/root_store.h"

#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>

#include <string>

#include <mbedtls/x509_crt.h>

#include "engine/text_util.h"

static INIT_ONCE gRootsOnce = INIT_ONCE_STATIC_INIT;
static char gRootsPath[MAX_PATH + 64];
// Set only after the whole file was written and closed, so a NULL answer means no file exists to
// hand out.
static bool gRootsMade;

// FFmpeg refuses the whole file when one certificate in it does not parse, so each root is tried
// on its own first and only those the TLS library reads are kept.
static bool TlsLibraryReads(const unsigned char* der, size_t size) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int r = mbedtls_x509_crt_parse_der(&crt, der, size);
    mbedtls_x509_crt_free(&crt);
    return r == 0;
}

// Every path returns TRUE, so a failed attempt still counts as the one run: later calls don't
// retry and get NULL.
static BOOL CALLBACK MakeRootsFile(PINIT_ONCE, PVOID, PVOID*) {
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (!store)
        return TRUE;
    std::string pem;
    PCCERT_CONTEXT cert = NULL;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != NULL) {
        if (cert->dwCertEncodingType & X509_ASN_ENCODING &&
            TlsLibraryReads(cert->pbCertEncoded, cert->cbCertEncoded))
            pem += CertificatePem(cert->pbCertEncoded, cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    if (pem.empty())
        return TRUE;

    char folder[MAX_PATH + 1];
    DWORD n = GetTempPathA(MAX_PATH, folder);
    // A result at or above MAX_PATH is the size needed, not a path, and a shorter folder leaves
    // room for the name in gRootsPath.
    if (n == 0 || n >= MAX_PATH)
        return TRUE;
    // The process id in the name keeps two processes from writing the same file.
    snprintf(gRootsPath, sizeof(gRootsPath), "%squenvo-roots-%lu.pem", folder,
             (unsigned long)GetCurrentProcessId());
    FILE* f = fopen(gRootsPath, "wb");
    if (!f)
        return TRUE;
    bool written = fwrite(pem.data(), 1, pem.size(), f) == pem.size();
    if (fclose(f) != 0)
        written = false;
    // A partly written file is removed, so a truncated PEM is never handed out.
    if (!written) {
        DeleteFileA(gRootsPath);
        return TRUE;
    }
    gRootsMade = true;
    return TRUE;
}

const char* RootCertificateFile(void) {
    InitOnceExecuteOnce(&gRootsOnce, MakeRootsFile, NULL, NULL);
    return gRootsMade ? gRootsPath : NULL;
}

void RemoveRootCertificateFile(void) {
    if (gRootsMade)
        DeleteFileA(gRootsPath);
}

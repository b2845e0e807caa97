// The session body compiled as C++.
#define VEX_E2E_FUNCTION vex_e2e_pubsub_cxx
#include "api_e2e_body.inc"

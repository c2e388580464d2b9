// The test update-signing key (its private half: tests/fixtures/update/test-signing-key.pem).
#include "platform/CodeSignature.h"

namespace platform {
const std::string_view pinnedUpdateKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA5oGVOEc2oA/SSkNdAddB\n"
    "dhOSH9/QNZI8JFTmOjB3n+l81tprrPT+grHUW8JtBJjZp90UkiXHgr+M9SQ4O7Ch\n"
    "UYSJvDXFdogZ4L0+p/zf6yxG8CAL+mA+KL1skLQ8Zxv3DxyRhNg1FO96/WYC5nvp\n"
    "+eGTV3l2GYqjA9+QbvJtWAqG6T4qLEgtgjM61JvnN9SHlMWfG/Qrx9bYN8/lG5wr\n"
    "fuOCtkNy0tMwvDl/dMNHdTZLUoodKm/5E7FLPcOPEi9lPYzky91/QGra9j3n2JFU\n"
    "ICxXqhrFxtPVO4iEZCRjar0nkx5OnLz4jyNMPnwwg2Zxnh//ViB+3OLNxmJHdacn\n"
    "HwIDAQAB\n"
    "-----END PUBLIC KEY-----\n"
    ;
}

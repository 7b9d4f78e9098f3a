#include "frontend/ScramAuthenticator.h"

#include "support/Base64.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

// The worked example of RFC 7677 (user "user", password "pencil").
const std::string salt = *base64::decode("W22ZaJ0SNY7soEsUEjb6gQ==");
const std::string clientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
const std::string serverNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
const std::string clientFinal = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";

} // namespace

TEST(ScramAuthenticator, AnswersTheRfc7677Example) {
    auto verifier = ScramVerifier::fromPassword("pencil", salt, 4096);
    ScramAuthenticator scram(verifier, serverNonce);
    EXPECT_EQ(scram.receiveClientFirst(clientFirst),
              "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
              "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    EXPECT_EQ(scram.receiveClientFinal(clientFinal),
              "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST(ScramAuthenticator, RefusesWrongProofsAndMalformedMessages) {
    auto wrongPassword = ScramVerifier::fromPassword("pencil2", salt, 4096);
    ScramAuthenticator wrong(wrongPassword, serverNonce);
    ASSERT_TRUE(wrong.receiveClientFirst(clientFirst));
    EXPECT_EQ(wrong.receiveClientFinal(clientFinal), std::nullopt);

    auto verifier = ScramVerifier::fromPassword("pencil", salt, 4096);
    const std::string firsts[] = {
        "p=tls-server-end-point,,n=user,r=abc", // channel binding is not offered
        "n,a=admin,n=user,r=abc",               // no authorization identity
        "n,,r=abc",                             // no user attribute
        "n,,n=user,r=",                         // empty nonce
        "x",
    };
    for (const auto& first : firsts) {
        ScramAuthenticator scram(verifier, serverNonce);
        EXPECT_EQ(scram.receiveClientFirst(first), std::nullopt) << first;
    }

    const std::string finals[] = {
        // another nonce
        "c=biws,r=rOprNGfwEbeRWgbNEkqOX,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
        // binding data that does not match the "n,," header
        "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
        // the right proof with the bits after its last byte set (canonical: ...AndVQ=)
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVR=",
        // short proof
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=AAAA",
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
    };
    for (const auto& final : finals) {
        ScramAuthenticator scram(verifier, serverNonce);
        ASSERT_TRUE(scram.receiveClientFirst(clientFirst));
        EXPECT_EQ(scram.receiveClientFinal(final), std::nullopt) << final;
    }
    // A final message before the first one.
    ScramAuthenticator early(verifier, serverNonce);
    EXPECT_EQ(early.receiveClientFinal(clientFinal), std::nullopt);
}

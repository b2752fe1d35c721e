// Name and feature searches over a scanned fixture: ranking, LIKE semantics, limits, the access
// filter on results, and the refresh that runs before each query.
#include <gtest/gtest.h>

#include "scan_fixture.h"

namespace tovik::atlas {
namespace {

using testing::ScanFixture;
using Texts = std::vector<std::string>;

Texts names(const std::vector<Artifact>& artifacts) {
  Texts out;
  for (const Artifact& a : artifacts) out.push_back(a.qualified_name);
  return out;
}

class ArtifactSearchTest : public ScanFixture {
 protected:
  std::vector<Artifact> search(std::string_view query, uint64_t limit = 100) {
    auto found = engine().search(query, limit);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().to_string());
    return found ? std::move(*found) : std::vector<Artifact>{};
  }
  std::vector<Artifact> by_feature(std::string_view feature) {
    auto found = engine().search_by_feature(feature);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().to_string());
    return found ? std::move(*found) : std::vector<Artifact>{};
  }
};

TEST_F(ArtifactSearchTest, RanksExactThenPrefixThenContained) {
  project.write("mod.py", "def recalc():\n    pass\n\n\ndef calculate():\n    pass\n\n\ndef calc():\n    pass\n");
  project.backdate();
  EXPECT_EQ(names(search("calc")), (Texts{"mod.calc", "mod.calculate", "mod.recalc"}));
  EXPECT_EQ(scan_runs(), 1);  // the first query indexed the project
  EXPECT_EQ(names(search("calc", 2)), (Texts{"mod.calc", "mod.calculate"}));
  EXPECT_TRUE(search("calc", 0).empty());
  // LIKE ignores ASCII case but never gives an exact rank; "_" and "%" keep their meaning.
  EXPECT_EQ(names(search("CALC")), (Texts{"mod.calc", "mod.calculate", "mod.recalc"}));
  EXPECT_EQ(names(search("re_alc")), Texts{"mod.recalc"});
  EXPECT_EQ(names(search("c%late")), Texts{"mod.calculate"});
  // A match on the module alone ranks last, by symbol name.
  EXPECT_EQ(names(search("mod")), (Texts{"mod.calc", "mod.calculate", "mod.recalc"}));
  // A limit beyond the signed range means no limit.
  EXPECT_EQ(search("calc", UINT64_MAX).size(), 3u);
  EXPECT_EQ(scan_runs(), 1);
}

TEST_F(ArtifactSearchTest, DeniedFilesDropOutOfResults) {
  project.write("app/ok.py", "def shared_name():\n    pass\n");
  ASSERT_TRUE(engine().ensure_indexed());
  // Rows of files the access check refuses can only come from elsewhere (an older configuration):
  // the searches must still hide them.
  std::vector<Artifact> planted;
  for (const char* file : {"private/a.py", "private/b.py", "keys/server.pem"}) {
    Artifact a;
    a.symbol_name = "shared_name";
    a.qualified_name = std::string(file) + ".shared_name";
    a.file_path = file;
    a.module_path = "x";
    a.feature = "payments";
    planted.push_back(a);
  }
  ASSERT_TRUE(engine().repository().store_artifacts(planted));
  EXPECT_EQ(names(search("shared_name", 100)), Texts{"app.ok.shared_name"});
  EXPECT_TRUE(by_feature("payments").empty());
}

TEST_F(ArtifactSearchTest, FeatureSearchMatchesFeatureOrKindByPathAndLine) {
  project.write("app/payments/routes.py",
                "from fastapi import APIRouter\nrouter = APIRouter()\n\n\n@router.get('/pay')\ndef pay():\n    pass\n\n\n"
                "def refund():\n    pass\n");
  project.write("app/payments/a_models.py", "def first():\n    pass\n");
  project.write("app/orders.py", "from fastapi import FastAPI\napp = FastAPI()\n\n\n@app.post('/o')\ndef order():\n    pass\n");
  project.backdate();
  EXPECT_EQ(names(by_feature("payments")),
            (Texts{"app.payments.a_models.first", "app.payments.routes.pay", "app.payments.routes.refund"}));
  EXPECT_EQ(names(by_feature("endpoint")), (Texts{"app.orders.order", "app.payments.routes.pay"}));
  EXPECT_EQ(names(by_feature("orders.py")), Texts{"app.orders.order"});
  EXPECT_TRUE(by_feature("Payments").empty());
  EXPECT_EQ(scan_runs(), 1);
}

}  // namespace
}  // namespace tovik::atlas

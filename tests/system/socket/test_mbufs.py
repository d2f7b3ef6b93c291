def test_the_cluster_limit_is_reported_once(lab):
    output = lab.boot(kernel="TEST").run("sysctl debug.run_test=clusters_run_out_and_come_back")
    assert output.count("mclpool limit reached") == 1

"""Files that another part of the kernel adds to the kernel information file system."""


def test_provided_files_read_and_list(lab):
    machine = lab.boot(kernel="TEST")
    machine.run("sysctl debug.run_test=kernfs_takes_provided_files")
    machine.run("mkdir -p /tmp/kern && mount -t kernfs kernfs /tmp/kern")
    assert machine.run("cat /tmp/kern/provided") == "provided by provided\n"
    assert machine.run("cat /tmp/kern/extra/inner") == "provided by inner\n"
    assert machine.run("cat /tmp/kern/extra/../hz").strip() == "256"
    assert machine.run("ls -a /tmp/kern/extra").split() == [".", "..", "inner"]
    # The root counts the new directory among its links; a provided file's attributes are the template's,
    # which give no size.
    lines = {line.split()[-1]: line.split() for line in machine.run("ls -la /tmp/kern").splitlines() if line.strip()}
    assert {"provided", "extra"} <= lines.keys()
    assert lines["."][1] == "3"
    assert lines["extra"][1] == "2" and lines["extra"][0].startswith("d")
    assert lines["provided"][1:5] == ["1", "0", "0", "0"]
    machine.run("echo x > /tmp/kern/provided", status=1)
    machine.run("umount /tmp/kern")
    machine.halt()

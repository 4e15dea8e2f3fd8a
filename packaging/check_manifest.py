#!/usr/bin/env python3
"""Checks deploy/kubernetes/tolvane.yaml: the ConfigMap holds exactly the shipped templates, byte for
byte, and the Deployment keeps what the image and the restricted Pod Security Standard need.
usage: check_manifest.py MANIFEST TEMPLATE_DIR"""

import os
import sys

try:
    import yaml
except ImportError:
    print("SKIP: python3-yaml is missing")
    sys.exit(77)


def main():
    manifest, templateDir = sys.argv[1], sys.argv[2]
    with open(manifest, encoding="utf-8") as f:
        docs = {d["kind"]: d for d in yaml.safe_load_all(f) if d}
    failures = []

    def expect(what, ok):
        if not ok:
            failures.append(what)

    expect("the kinds", sorted(docs) == sorted(
        ["ConfigMap", "Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler",
         "NetworkPolicy"]))
    data = docs["ConfigMap"]["data"]
    shipped = sorted(os.listdir(templateDir))
    expect(f"ConfigMap keys {sorted(data)} are the templates {shipped}", sorted(data) == shipped)
    for name in shipped:
        with open(os.path.join(templateDir, name), encoding="utf-8", newline="") as f:
            expect(f"ConfigMap's {name} differs from {templateDir}/{name}", data.get(name) == f.read())

    deployment = docs["Deployment"]["spec"]
    pod = deployment["template"]["spec"]
    (container,) = pod["containers"]
    podSecurity, security = pod["securityContext"], container["securityContext"]
    expect("no fixed replicas beside the autoscaler", "replicas" not in deployment)
    expect("the autoscaler keeps at least 2", docs["HorizontalPodAutoscaler"]["spec"]["minReplicas"] >= 2)
    expect("a disruption budget that scales", "%" in str(docs["PodDisruptionBudget"]["spec"].get("maxUnavailable", "")))
    expect("spread over nodes", any(c["topologyKey"] == "kubernetes.io/hostname"
                                    for c in pod.get("topologySpreadConstraints", [])))
    image = container["image"]
    expect(f"a fully qualified image reference ({image})", "/" in image and "." in image.split("/")[0] and ":" in image)
    for kind, doc in docs.items():
        labels = doc["metadata"].get("labels", {})
        expect(f"{kind}: the recommended labels", {"app.kubernetes.io/name", "app.kubernetes.io/instance",
                                                    "app.kubernetes.io/version", "app.kubernetes.io/component",
                                                    "app.kubernetes.io/part-of", "app.kubernetes.io/managed-by"} <= set(labels))
    expect("maxUnavailable 0", deployment["strategy"]["rollingUpdate"]["maxUnavailable"] == 0)
    expect("runAsNonRoot as 65532", podSecurity["runAsNonRoot"] and podSecurity["runAsUser"] == 65532)
    expect("seccomp RuntimeDefault", podSecurity["seccompProfile"]["type"] == "RuntimeDefault")
    expect("no privilege escalation", security["allowPrivilegeEscalation"] is False)
    expect("read-only root", security["readOnlyRootFilesystem"] is True)
    expect("all capabilities dropped", security["capabilities"]["drop"] == ["ALL"])
    for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/livez")):
        expect(f"{probe} on {path} of the operations port",
               container[probe]["httpGet"] == {"path": path, "port": 9090})
    args = container.get("args", [])
    delay = args[args.index("-drain_delay") + 1] if "-drain_delay" in args else "0s"
    expect("a drain delay in seconds", delay.endswith("s") and delay[:-1].isdigit())
    if delay.endswith("s") and delay[:-1].isdigit():
        expect("grace period above the drain delay and the 5 s drain",
               int(delay[:-1]) + 5 < pod["terminationGracePeriodSeconds"] <= 60)
    expect("ndots:1", {"name": "ndots", "value": "1"} in pod["dnsConfig"]["options"])
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    volumes = {v["name"]: v.get("configMap", {}).get("name") for v in pod["volumes"]}
    expect("templates mounted from the ConfigMap at /etc/tolvane/templates",
           mounts.get("templates") == "/etc/tolvane/templates"
           and volumes.get("templates") == docs["ConfigMap"]["metadata"]["name"])
    for key in ("requests", "limits"):
        expect(f"resource {key}", {"cpu", "memory"} <= set(container["resources"][key]))

    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        sys.exit(1)
    print(f"ok: {manifest}")


if __name__ == "__main__":
    main()

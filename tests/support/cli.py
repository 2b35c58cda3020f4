"""Running the `quillon` command: in a subprocess through the console script
that scripts/setup installs into the checkout's environment
(.venv/bin/quillon), with a controlled environment."""
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillon")
EXAMPLES = os.path.join(REPO, "examples")

# Variables that would send requests elsewhere or change the output's layout.
_DROPPED = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
            "OPENAI_API_KEY", "OPENAI_BASE_URL", "GEMINI_API_KEY", "GEMINI_BASE_URL", "OLLAMA_HOST",
            "PYTHONPATH")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
    env.update({"NO_PROXY": "127.0.0.1,localhost", "COLUMNS": "80", "PYTHONIOENCODING": "utf-8"})
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_quillon(*argv, cwd=None, stdin="", timeout=120, **env):
    """Runs the installed quillon command with `argv`; returns the CompletedProcess (text)."""
    return subprocess.run([LAUNCHER, *argv], input=stdin, capture_output=True, text=True,
                          cwd=cwd or REPO, env=clean_env(**env), timeout=timeout)


def run_main(package_root, *argv, cwd=None, stdin="", timeout=120, **env):
    """Runs main() of the package found under `package_root` (a copy of the
    package) in a subprocess, as the launcher does."""
    code = "import sys\nfrom quillon.wexcombe import main\nsys.exit(main())\n"
    return subprocess.run([sys.executable, "-P", "-c", code, *argv], input=stdin, capture_output=True,
                          text=True, cwd=cwd or REPO, env=clean_env(PYTHONPATH=package_root, **env),
                          timeout=timeout)

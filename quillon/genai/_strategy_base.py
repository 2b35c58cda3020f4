"""Provider clients for the language-model services and their model listings.

Three providers, each configured the way its own client is:
- "openai": OPENAI_API_KEY (required), OPENAI_BASE_URL (default
  https://api.openai.com/v1); any OpenAI-compatible chat endpoint serves.
- "google": GEMINI_API_KEY (required), GEMINI_BASE_URL (default
  https://generativelanguage.googleapis.com/v1beta).
- "ollama": OLLAMA_HOST (default http://127.0.0.1:11434), no key.
API keys are sent only in request headers.
"""
import os
import re

from ._http import GenAIError, check_base_url, request_json

PROVIDERS = ("openai", "google", "ollama")
DEFAULT_PROVIDER = "openai"
DEFAULT_MODELS = {"openai": "gpt-4o-mini", "google": "gemini-1.5-flash", "ollama": "llama3.1"}

_MAX_PAGES = 20
# A Gemini model name sits in the request path: letters, digits, . _ - only.
_GEMINI_MODEL = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")


def _key(variable, label):
    key = os.environ.get(variable, "").strip()
    if not key:
        raise GenAIError(f"{variable} is not set: the {label} API key is read from it")
    if any(c in key for c in "\r\n\0"):
        raise GenAIError(f"{variable} holds a line break or NUL; it cannot be sent as a header")
    return key


def _base(variable, default):
    value = os.environ.get(variable, "").strip()
    return check_base_url(value or default, variable)


def _names(items, prefix, service):
    if not isinstance(items, list) or not all(isinstance(n, str) for n in items):
        raise GenAIError(f"{service} answered a model list of an unexpected shape")
    if prefix:
        items = [n for n in items if n.startswith(prefix)]
    return sorted(set(items))


def _check_messages(messages):
    if not isinstance(messages, list) or not messages:
        raise TypeError("messages must be a non-empty list")
    for m in messages:
        if not (isinstance(m, dict) and m.get("role") in ("system", "user", "assistant")
                and isinstance(m.get("content"), str)):
            raise TypeError("each message must be a dict with a role (system, user, assistant) and a str content")


class ChatStrategy:
    """One provider's client: `list_models(prefix)` and `chat(messages)`,
    messages being dicts with `role` (system, user, assistant) and `content`."""

    provider = None
    service = None

    def __init__(self, model_name=None):
        if model_name is not None and not isinstance(model_name, str):
            raise TypeError(f"model_name must be a str, not {type(model_name).__name__}")
        self.model_name = model_name or DEFAULT_MODELS[self.provider]

    def list_models(self, prefix=None):
        raise NotImplementedError

    def chat(self, messages):
        raise NotImplementedError

    def _text(self, text):
        if not isinstance(text, str):
            raise GenAIError(f"{self.service} answered without a text message")
        return text


class OpenAIStrategy(ChatStrategy):
    provider = "openai"
    service = "OpenAI"

    def _auth(self):
        key = _key("OPENAI_API_KEY", "OpenAI")
        return {"Authorization": f"Bearer {key}"}, (key,)

    def list_models(self, prefix=None):
        headers, secrets = self._auth()
        url = _base("OPENAI_BASE_URL", "https://api.openai.com/v1") + "/models"
        doc = request_json("GET", url, service=self.service, headers=headers, secrets=secrets)
        data = doc.get("data") if isinstance(doc, dict) else None
        if not isinstance(data, list):
            raise GenAIError(f"{self.service} answered a model list of an unexpected shape")
        return _names([m.get("id") if isinstance(m, dict) else m for m in data], prefix, self.service)

    def chat(self, messages):
        _check_messages(messages)
        headers, secrets = self._auth()
        url = _base("OPENAI_BASE_URL", "https://api.openai.com/v1") + "/chat/completions"
        doc = request_json("POST", url, service=self.service, headers=headers, secrets=secrets,
                           payload={"model": self.model_name, "messages": messages})
        try:
            return self._text(doc["choices"][0]["message"]["content"])
        except (KeyError, IndexError, TypeError):
            raise GenAIError(f"{self.service} answered a chat reply of an unexpected shape") from None


class GeminiStrategy(ChatStrategy):
    provider = "google"
    service = "Gemini"

    def _auth(self):
        key = _key("GEMINI_API_KEY", "Gemini")
        return {"x-goog-api-key": key}, (key,)

    def _root(self):
        return _base("GEMINI_BASE_URL", "https://generativelanguage.googleapis.com/v1beta")

    def list_models(self, prefix=None):
        headers, secrets = self._auth()
        from urllib.parse import quote

        names, token = [], None
        for _ in range(_MAX_PAGES):
            url = self._root() + "/models?pageSize=1000"
            if token:
                url += "&pageToken=" + quote(token, safe="")
            doc = request_json("GET", url, service=self.service, headers=headers, secrets=secrets)
            models = doc.get("models", []) if isinstance(doc, dict) else None
            if not isinstance(models, list):
                raise GenAIError(f"{self.service} answered a model list of an unexpected shape")
            for m in models:
                name = m.get("name") if isinstance(m, dict) else m
                if isinstance(name, str) and name.startswith("models/"):
                    name = name[len("models/"):]
                names.append(name)
            token = doc.get("nextPageToken")
            if not isinstance(token, str) or not token:
                break
        return _names(names, prefix, self.service)

    def chat(self, messages):
        _check_messages(messages)
        model = self.model_name[len("models/"):] if self.model_name.startswith("models/") else self.model_name
        if not _GEMINI_MODEL.match(model):
            raise GenAIError(f"not a Gemini model name: {model!r}")
        headers, secrets = self._auth()
        system = "\n\n".join(m["content"] for m in messages if m["role"] == "system")
        contents = [{"role": "model" if m["role"] == "assistant" else "user", "parts": [{"text": m["content"]}]}
                    for m in messages if m["role"] != "system"]
        payload = {"contents": contents}
        if system:
            payload["systemInstruction"] = {"parts": [{"text": system}]}
        url = f"{self._root()}/models/{model}:generateContent"
        doc = request_json("POST", url, service=self.service, headers=headers, secrets=secrets, payload=payload)
        try:
            parts = doc["candidates"][0]["content"]["parts"]
            return self._text("".join(p["text"] for p in parts if isinstance(p, dict) and "text" in p))
        except (KeyError, IndexError, TypeError):
            raise GenAIError(f"{self.service} answered a reply of an unexpected shape") from None


class OllamaStrategy(ChatStrategy):
    provider = "ollama"
    service = "Ollama"

    def _root(self):
        host = os.environ.get("OLLAMA_HOST", "").strip() or "http://127.0.0.1:11434"
        if "://" not in host:
            host = "http://" + host
        return check_base_url(host, "OLLAMA_HOST")

    def list_models(self, prefix=None):
        doc = request_json("GET", self._root() + "/api/tags", service=self.service)
        models = doc.get("models") if isinstance(doc, dict) else None
        if not isinstance(models, list):
            raise GenAIError(f"{self.service} answered a model list of an unexpected shape")
        return _names([m.get("name") if isinstance(m, dict) else m for m in models], prefix, self.service)

    def chat(self, messages):
        _check_messages(messages)
        doc = request_json("POST", self._root() + "/api/chat", service=self.service,
                           payload={"model": self.model_name, "messages": messages, "stream": False})
        try:
            return self._text(doc["message"]["content"])
        except (KeyError, TypeError):
            raise GenAIError(f"{self.service} answered a chat reply of an unexpected shape") from None


STRATEGIES = {"openai": OpenAIStrategy, "google": GeminiStrategy, "ollama": OllamaStrategy}


def strategy_for(provider=None, model_name=None):
    """The client of a provider ("openai" when None) for a model (the
    provider's default model when None)."""
    provider = provider or DEFAULT_PROVIDER
    if provider not in STRATEGIES:
        raise ValueError(f"unknown provider {provider!r}; choose one of {', '.join(PROVIDERS)}")
    return STRATEGIES[provider](model_name)


def _check_prefix(prefix):
    if prefix is not None and not isinstance(prefix, str):
        raise TypeError(f"prefix must be a str, not {type(prefix).__name__}")


def list_openai_models(prefix=None):
    """Model ids of the OpenAI(-compatible) endpoint, sorted, filtered by prefix."""
    _check_prefix(prefix)
    return OpenAIStrategy().list_models(prefix)


def list_gemini_models(prefix=None):
    """Gemini model names (without "models/"), sorted, filtered by prefix."""
    _check_prefix(prefix)
    return GeminiStrategy().list_models(prefix)


def list_ollama_models(prefix=None):
    """Names of the models the Ollama server holds, sorted, filtered by prefix."""
    _check_prefix(prefix)
    return OllamaStrategy().list_models(prefix)

